/*
 * Compresses raw pixel rows into a complete JPEG or BMP image in a buffer the caller owns, without
 * allocating the output itself. The JPEG path drives libjpeg with its own error and destination
 * managers: errors jump back into the encoder, and output goes first to the caller's buffer, then
 * to scratch once that is full. The BMP path knows its exact size beforehand, so it checks the
 * room first and then writes header and rows directly. Both share the same result codes and set
 * the length only on success.
 */
#include "encode.h"

#include <setjmp.h>
#include <stdio.h>
#include <string.h>

#include <jpeglib.h>

/* libjpeg reports errors through error_exit, which must not return: jump back
 * to the encoder instead of letting the library end the process. */
struct jpeg_fail {
  /* Must stay the first member: libjpeg hands back a pointer to mgr, and jpeg_fail_exit casts it
     to the whole struct to reach back. */
  struct jpeg_error_mgr mgr;
  jmp_buf back;
};

static void jpeg_fail_exit(j_common_ptr cinfo) {
  struct jpeg_fail* f = (struct jpeg_fail*)cinfo->err;
  longjmp(f->back, 1);
}

static void jpeg_quiet(j_common_ptr cinfo) { (void)cinfo; }

/* Writes straight into the caller's buffer. When it is full, the encoder keeps
 * running over a scratch area and the result reports the overflow. */
struct out_dest {
  /* First for the same reason: the callbacks cast cinfo->dest to struct out_dest. */
  struct jpeg_destination_mgr mgr;
  unsigned char* out;
  size_t outSize;
  int overflow;
  unsigned char scratch[4096];
};

static void dest_init(j_compress_ptr cinfo) {
  struct out_dest* d = (struct out_dest*)cinfo->dest;
  d->mgr.next_output_byte = d->out;
  d->mgr.free_in_buffer = d->outSize;
}

/* Each later call rewinds to the start of scratch, so the surplus output overwrites itself.
   Returning FALSE would tell libjpeg to suspend, and the write loop has no handling for that. */
static boolean dest_full(j_compress_ptr cinfo) {
  struct out_dest* d = (struct out_dest*)cinfo->dest;
  d->overflow = 1;
  d->mgr.next_output_byte = d->scratch;
  d->mgr.free_in_buffer = sizeof d->scratch;
  return TRUE;
}

static void dest_term(j_compress_ptr cinfo) { (void)cinfo; }

int camsim_encode_jpeg(const unsigned char* pixels, int width, int height, int channels,
                       int quality, unsigned char* out, size_t outSize, size_t* outLen) {
  struct jpeg_compress_struct cinfo;
  struct jpeg_fail err;
  struct out_dest dest;
  int rc;

  memset(&dest, 0, sizeof dest);
  dest.mgr.init_destination = dest_init;
  dest.mgr.empty_output_buffer = dest_full;
  dest.mgr.term_destination = dest_term;
  dest.out = out;
  dest.outSize = outSize;

  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail_exit;
  err.mgr.output_message = jpeg_quiet;
  if (setjmp(err.back) != 0) {
    jpeg_destroy_compress(&cinfo);
    return -1;
  }
  jpeg_create_compress(&cinfo);
  cinfo.dest = &dest.mgr;
  cinfo.image_width = (JDIMENSION)width;
  cinfo.image_height = (JDIMENSION)height;
  cinfo.input_components = channels;
  cinfo.in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  /* Needs in_color_space to be set already, and must precede jpeg_set_quality, as it resets the
     quality to the library's default. */
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const size_t stride = (size_t)width * (size_t)channels;
  /* jpeg_write_scanlines advances next_scanline, which is what ends this loop. */
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = (JSAMPROW)(pixels + (size_t)cinfo.next_scanline * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  /* Only without overflow does free_in_buffer still describe the caller's buffer; afterwards it
     counts scratch space. */
  if (dest.overflow) {
    rc = -2;
  } else {
    *outLen = outSize - dest.mgr.free_in_buffer;
    rc = 0;
  }
  jpeg_destroy_compress(&cinfo);
  return rc;
}

static void put_le16(unsigned char* p, unsigned v) {
  p[0] = (unsigned char)(v & 0xFF);
  p[1] = (unsigned char)((v >> 8) & 0xFF);
}

static void put_le32(unsigned char* p, uint32_t v) {
  put_le16(p, v & 0xFFFF);
  put_le16(p + 2, (v >> 16) & 0xFFFF);
}

int camsim_encode_bmp(const unsigned char* pixels, int width, int height, int channels,
                      unsigned char* out, size_t outSize, size_t* outLen) {
  /* Rounds the row up to a multiple of 4: width 5 gives 15 pixel bytes, (15 + 3) & ~3 = 16, so one
     padding byte. */
  const size_t rowBytes = ((size_t)width * 3 + 3) & ~(size_t)3;
  const size_t header = 54;
  const size_t total = header + rowBytes * (size_t)height;
  if (total > outSize) return -2;
  if (total > 0xFFFFFFFFu) return -1;
  memset(out, 0, header);
  out[0] = 'B';
  out[1] = 'M';
  put_le32(out + 2, (uint32_t)total);
  put_le32(out + 10, (uint32_t)header);
  put_le32(out + 14, 40);
  put_le32(out + 18, (uint32_t)width);
  put_le32(out + 22, (uint32_t)height); /* positive: bottom-up */
  put_le16(out + 26, 1);
  put_le16(out + 28, 24);
  put_le32(out + 34, (uint32_t)(rowBytes * (size_t)height));
  put_le32(out + 38, 2835); /* 72 dpi */
  put_le32(out + 42, 2835);
  for (int y = 0; y < height; ++y) {
    /* The source is top-down, so file row 0 takes the last source row, height - 1. */
    const unsigned char* src = pixels + (size_t)(height - 1 - y) * (size_t)width * (size_t)channels;
    unsigned char* dst = out + header + (size_t)y * rowBytes;
    for (int x = 0; x < width; ++x) {
      const unsigned char* p = src + (size_t)x * (size_t)channels;
      if (channels == 1) {
        dst[3 * x] = dst[3 * x + 1] = dst[3 * x + 2] = p[0];
      } else {
        /* BMP stores blue, green, red, hence the swapped order. */
        dst[3 * x] = p[2];
        dst[3 * x + 1] = p[1];
        dst[3 * x + 2] = p[0];
      }
    }
    memset(dst + (size_t)width * 3, 0, rowBytes - (size_t)width * 3);
  }
  *outLen = total;
  return 0;
}
