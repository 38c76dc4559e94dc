#pragma once
// Native routines of the static page service around the flash-reading library: open it by name, read
// the vendor page package from the flash areas "oem" (then "oem_bak") into a file.
//
//   if (init_tolv_flash_handle() == 0 && get_oem_file_from_flash(path) == 0) { ...unpack path... }
#include <cstdint>

namespace service::staticfile {

inline constexpr const char* kFlashLibrary = "libflashio.so";
inline constexpr const char* kFlashReadFunc = "flash_read_block";
inline constexpr uint32_t kOemBufSize = 130048;

// 0 when the library and its read function are ready; -1 when it is open already, does not load or
// lacks the function.
int init_tolv_flash_handle();
// Forgets the read function and closes the library: 0 when nothing was open, else dlclose's result.
int uninit_tolv_flash_handle();
// 0 success, 1 no read function or no path, 2 both areas failed or were empty, 3 writing the file
// failed (the file is removed), 4 no memory.
int get_oem_file_from_flash(const char* path);
// Writes len bytes of buf to path ("wb"): 0, or -1 when anything failed, closing included.
int write_oem_data2file(const char* path, const void* buf, uint32_t len);

namespace detail {
// The library's read function in place of the loaded one (null: none).
using FlashReadFunc = int (*)(const char* area, void* buf, uint32_t* len);
void SetFlashReadFunc(FlashReadFunc f);
}  // namespace detail

}  // namespace service::staticfile
