// rowsift with its spill file made by name and removed at once, as where
// the temporary folder's file system refuses O_TMPFILE: the program's own
// main, with that road forced (fSpillByName).  Run by external_test.cpp.
#define main RowsiftMain
#include "rowsift.cpp"
#undef main

int main(int argc, char *argv[])
{
    fSpillByName = true;
    return RowsiftMain(argc, argv);
}
