/* Image encoders of the stand-in's save call. */
#ifndef CAMSIM_ENCODE_H
#define CAMSIM_ENCODE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Encodes an RGB8 (or, with channels 1, MONO8) frame as JPEG into out: 0 and
 * *outLen; -1 when the encoder fails; -2 when out is too small. */
int camsim_encode_jpeg(const unsigned char* pixels, int width, int height, int channels,
                       int quality, unsigned char* out, size_t outSize, size_t* outLen);
/* The same as a 24-bit BMP (bottom-up rows, each padded to 4 bytes). */
int camsim_encode_bmp(const unsigned char* pixels, int width, int height, int channels,
                      unsigned char* out, size_t outSize, size_t* outLen);

#ifdef __cplusplus
}
#endif

#endif
