// The bytes of a clipboard store file, as the platform layer writes one
// into the desktop's clipboard/ directory: a 4096-byte header page (magic
// "OS2CLIP1", format, information word, data size, handle word, each word
// 32-bit little-endian) and then the data.  Tests craft such files by hand
// to show what the layer and the programs make of a store that lies.
#pragma once

#include <cstdint>
#include <string>

namespace testsupport {

struct StoreFile {
    uint32_t format = 1;          // CF_TEXT
    uint32_t info = 0x400;        // CFI_POINTER
    uint32_t declared = 0;        // the header's data size
    uint32_t handle = 0;          // the header's handle word
    std::string data;             // what follows the header page
    std::string magic = "OS2CLIP1";
};

inline std::string StoreFileBytes(const StoreFile &file)
{
    std::string bytes(4096, '\0');
    auto put = [&bytes](size_t at, uint32_t value) {
        for (int i = 0; i < 4; i++)
            bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    bytes.replace(0, file.magic.size() < 8 ? file.magic.size() : 8, file.magic.substr(0, 8));
    put(8, file.format);
    put(12, file.info);
    put(16, file.declared);
    put(20, file.handle);
    return bytes + file.data;
}

}  // namespace testsupport
