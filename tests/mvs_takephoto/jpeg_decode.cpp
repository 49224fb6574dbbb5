// Decodes the photos with libjpeg, as an independent check of what was written.
#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

#include "camera_fixture.h"

namespace camtest {
namespace {

struct Failure {
  jpeg_error_mgr mgr;
  std::jmp_buf back;
};

[[noreturn]] void OnError(j_common_ptr cinfo) {
  std::longjmp(reinterpret_cast<Failure*>(cinfo->err)->back, 1);
}

void Quiet(j_common_ptr) {}

// Plain data only between setjmp and longjmp.
bool Decode(FILE* f, ImageSize& size) {
  jpeg_decompress_struct cinfo;
  Failure err;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = OnError;
  err.mgr.output_message = Quiet;
  if (setjmp(err.back) != 0) {
    jpeg_destroy_decompress(&cinfo);
    return false;
  }
  jpeg_create_decompress(&cinfo);
  jpeg_stdio_src(&cinfo, f);
  jpeg_read_header(&cinfo, TRUE);
  jpeg_start_decompress(&cinfo);
  static JSAMPLE row[4096 * 4];
  JSAMPROW rows[1] = {row};
  while (cinfo.output_scanline < cinfo.output_height) jpeg_read_scanlines(&cinfo, rows, 1);
  size.width = static_cast<int>(cinfo.output_width);
  size.height = static_cast<int>(cinfo.output_height);
  size.components = cinfo.output_components;
  jpeg_finish_decompress(&cinfo);
  // A cut-off file decodes with warnings ("premature end of data").
  const bool clean = err.mgr.num_warnings == 0;
  jpeg_destroy_decompress(&cinfo);
  return clean;
}

}  // namespace

bool DecodeJpeg(const std::string& path, ImageSize& size) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  const bool ok = Decode(f, size);
  std::fclose(f);
  return ok;
}

}  // namespace camtest
