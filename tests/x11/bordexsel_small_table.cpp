// bordexsel with a table of 4 transfers, so that a few stalled requestors
// fill it and a test sees which transfer gives way to a newcomer: the
// program's own main, with the table made small (cTransfersMax).  Run by
// hostile_test.cpp.
#define main BordexselMain
#include "bordexsel.cpp"
#undef main

int main(int argc, char *argv[])
{
    bridge::cTransfersMax = 4;
    return BordexselMain(argc, argv);
}
