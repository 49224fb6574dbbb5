/* Camera capture (driver level, C ABI): one still photo from the only USB camera
 * through the camera SDK, and the kernel's usbfs buffer limit.
 *
 * Conventions: results are int32 — 0 (or a count) on success, a negative code
 * of this module, or an SDK error code unchanged (SDK codes are unsigned values
 * from 0x80000000 up, so they read as negative numbers). Nothing outlives a
 * call: every capture initialises the SDK, opens the camera, and closes and
 * finalises again. TakePhoto may be called from any thread and from several at
 * once: a whole-file lock on StatusDir/takephoto.lock lets one capture run,
 * also across processes, and fails the others at once with
 * TAKEPHOTO_E_LOCK_BUSY. */
#ifndef MVS_TAKEPHOTO_DRIVER_TAKEPHOTO_H
#define MVS_TAKEPHOTO_DRIVER_TAKEPHOTO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Image format; passed unchanged to the SDK's save call. */
typedef uint32_t EImgType;
enum { IMG_TYPE_BMP = 1, IMG_TYPE_JPEG = 2 };

/* Filled by a successful capture. */
typedef struct SPhotoInfo {
  char camModelName[192]; /* zero-terminated */
  char camSerialNum[192]; /* zero-terminated */
  float imgExposureTime;  /* microseconds; 0 when the read failed */
} SPhotoInfo;

/* Codes of TakePhoto besides 0 and the SDK's. */
enum {
  TAKEPHOTO_E_LOCK_OPEN = -1,     /* lock file cannot be opened or created */
  TAKEPHOTO_E_LOCK_BUSY = -2,     /* another capture holds the camera */
  TAKEPHOTO_E_CAMERA_COUNT = -3,  /* not exactly one USB camera */
  TAKEPHOTO_E_DEVICE_INFO = -4,   /* first device's record missing */
  TAKEPHOTO_E_SIGNAL = -5,        /* completion signal cannot be created */
  TAKEPHOTO_E_THREAD = -6,        /* worker thread cannot be created */
  TAKEPHOTO_E_TIMEOUT = -7,       /* worker did not finish within the time-out */
  TAKEPHOTO_E_NO_PATH = -8,       /* no handle, or empty output path */
  TAKEPHOTO_E_FORMAT = -9,        /* format neither BMP nor JPEG */
  TAKEPHOTO_E_BUFFER = -10,       /* output buffer cannot be allocated */
  TAKEPHOTO_E_NAME = -11,         /* file-name buffer cannot be allocated */
  TAKEPHOTO_E_WRITE = -12,        /* file not opened, or written short */
  TAKEPHOTO_E_STOPPED = -13       /* the process is stopping (TakePhotoStop) */
};

/* Takes one photo into `path` (".bmp"/".jpg" appended unless the path holds it
 * in any letter case), waiting at most timeoutSec seconds for the capture (a
 * negative time-out counts as 0). Fills *info when it is not null. Blocks. */
int32_t TakePhoto(EImgType imgType, const char* path, int32_t timeoutSec, SPhotoInfo* info);

/* Ends a capture under way as a failed one (the SDK finalised, the lock file
 * removed) within about a second, and makes every later TakePhoto fail at once
 * with TAKEPHOTO_E_STOPPED: for the process's stop. Any thread; does not block. */
void TakePhotoStop(void);

/* The usbfs memory limit in MB from
 * "/sys/module/usbcore/parameters/usbfs_memory_mb"; -1 when the file cannot be
 * read or does not start with a number. */
int32_t GetSysUsbfsMemCurrentSize(void);
/* Writes the limit: 0 when the whole text was written, -1 otherwise (also for
 * a negative size). */
int32_t SetSysUsbfsMemSize(int32_t sizeMb);
/* The same two on another file (tests). */
int32_t GetSysUsbfsMemCurrentSizeAt(const char* path);
int32_t SetSysUsbfsMemSizeAt(const char* path, int32_t sizeMb);

/* Number of USB cameras attached, or the SDK's code when the SDK cannot be
 * initialised or cannot enumerate. */
int32_t GetUsbCameraCount(void);

#ifdef __cplusplus
}
#endif

#endif
