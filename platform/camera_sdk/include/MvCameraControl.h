/* Camera SDK interface of the capture module: the calls it makes, in the order it
 * makes them, and the records they pass.
 *
 * This header is the project's own. It declares the calls of the camera
 * vendor's machine-vision SDK that the capture module uses, with the arguments
 * and results the module relies on; the record layouts, the error codes other
 * than the no-data code and the constant names are ours. The project's stand-in
 * library (platform/camera_sdk) implements it; see the README for building
 * against the vendor's SDK instead.
 *
 * Conventions: every call returns MV_OK (0) on success and an SDK error code
 * otherwise. Error codes are unsigned values from 0x80000000 up, so they read
 * as negative numbers in an int. Handles are opaque. Texts are zero-terminated.
 * The calls may be made from several threads; one handle is used by one
 * capture at a time. */
#ifndef MV_CAMERA_CONTROL_H
#define MV_CAMERA_CONTROL_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Results. */
#define MV_OK 0
#define MV_E_NOT_INITIALISED 0x80000001u  /* call before MV_CC_Initialize */
#define MV_E_BAD_HANDLE 0x80000002u       /* unknown or destroyed handle */
#define MV_E_BAD_ARGUMENT 0x80000003u     /* null record, unknown value */
#define MV_E_NOT_OPEN 0x80000004u         /* device not open, or not grabbing */
#define MV_E_BUSY 0x80000005u             /* device opened through another handle */
#define MV_E_NO_SUCH_DEVICE 0x80000006u   /* device gone, or no device record */
#define MV_E_NODATA 0x80000007u           /* no frame came within the wait */
#define MV_E_UNKNOWN_FEATURE 0x80000008u  /* feature name not known */
#define MV_E_OUT_OF_MEMORY 0x80000009u
#define MV_E_BUFFER_TOO_SMALL 0x8000000Au /* output buffer cannot hold the image */
#define MV_E_DEVICE_FAULT 0x8000000Bu     /* the device reported a failure */

/* Transport-layer mask of MV_CC_EnumDevices: USB devices. */
#define MV_TLAYER_USB 0x00000004u
/* Access mode of MV_CC_OpenDevice: exclusive. */
#define MV_ACCESS_EXCLUSIVE 1u
/* Values of the "TriggerMode" and "TriggerSource" features. */
#define MV_TRIGGER_MODE_ON 1u
#define MV_TRIGGER_SOURCE_SOFTWARE 7u
/* Value of the exposure mode: manual; any other value is automatic. */
#define MV_EXPOSURE_AUTO_OFF 0u
/* Image types of MV_CC_SaveImageEx3. */
#define MV_IMAGE_BMP 1u
#define MV_IMAGE_JPEG 2u
/* Pixel types (GenICam pixel format naming convention codes). */
#define MV_PIXEL_MONO8 0x01080001u
#define MV_PIXEL_RGB8 0x02180014u

#define MV_MAX_DEVICES 256
#define MV_INFO_TEXT_SIZE 64

/* What enumeration reports of a USB3 Vision device. */
typedef struct MvUsb3DeviceInfo {
  char vendorName[MV_INFO_TEXT_SIZE];
  char modelName[MV_INFO_TEXT_SIZE];
  char serialNumber[MV_INFO_TEXT_SIZE];
  char deviceVersion[MV_INFO_TEXT_SIZE];
} MvUsb3DeviceInfo;

typedef struct MvDeviceInfo {
  uint32_t transportLayer; /* MV_TLAYER_USB */
  MvUsb3DeviceInfo usb3;
} MvDeviceInfo;

/* Filled by MV_CC_EnumDevices. The records belong to the SDK and stay valid
 * until MV_CC_Finalize; an entry may be null when its record is missing. */
typedef struct MvDeviceList {
  uint32_t deviceNum;
  MvDeviceInfo* devices[MV_MAX_DEVICES];
} MvDeviceList;

typedef struct MvEnumValue {
  uint32_t current;
  uint32_t supportedNum;
  uint32_t supported[16];
} MvEnumValue;

typedef struct MvFloatValue {
  float current;
  float min;
  float max;
} MvFloatValue;

typedef struct MvIntValueEx {
  int64_t current;
  int64_t min;
  int64_t max;
  int64_t inc;
} MvIntValueEx;

typedef struct MvFrameInfo {
  uint16_t width;
  uint16_t height;
  uint32_t pixelType;
  uint32_t frameNum;  /* counts from 1 since the stream started */
  uint32_t frameLen;  /* bytes in the buffer */
  uint64_t hostTimeNs; /* arrival, monotonic clock */
} MvFrameInfo;

/* One frame lent by MV_CC_GetImageBuffer: the buffer belongs to the SDK until
 * MV_CC_FreeImageBuffer returns it. */
typedef struct MvFrameOut {
  unsigned char* buffer;
  MvFrameInfo info;
} MvFrameOut;

/* Converts a frame into an image file's bytes. In: the frame and its layout,
 * the caller's output buffer, the image type, JPEG quality (1..100) and the
 * interpolation method. Out: imageLen, the image's length in the buffer. */
typedef struct MvSaveImageParam {
  const unsigned char* data;
  uint32_t dataLen;
  uint32_t pixelType;
  uint16_t width;
  uint16_t height;
  unsigned char* imageBuffer;
  uint32_t bufferSize;
  uint32_t imageLen;
  uint32_t imageType;
  uint32_t jpegQuality;
  uint32_t interpolation;
} MvSaveImageParam;

int MV_CC_Initialize(void);
int MV_CC_Finalize(void);
int MV_CC_EnumDevices(uint32_t tlayerMask, MvDeviceList* list);
/* A handle for the device; the SDK writes no log files of its own. */
int MV_CC_CreateHandleWithoutLog(void** handle, const MvDeviceInfo* info);
int MV_CC_DestroyHandle(void* handle);
int MV_CC_OpenDevice(void* handle, uint32_t accessMode, uint16_t switchoverKey);
int MV_CC_CloseDevice(void* handle);
int MV_USB_SetTransferWays(void* handle, uint32_t ways);
int MV_CC_SetEnumValue(void* handle, const char* key, uint32_t value);
int MV_CC_SetCommandValue(void* handle, const char* key);
int MV_CC_GetIntValueEx(void* handle, const char* key, MvIntValueEx* value);
int MV_CC_GetFloatValue(void* handle, const char* key, MvFloatValue* value);
int MV_CC_GetExposureAutoMode(void* handle, MvEnumValue* value);
/* Exposure time of the last frame, in microseconds. */
int MV_CC_GetExposureTime(void* handle, MvFloatValue* value);
int MV_CC_StartGrabbing(void* handle);
int MV_CC_StopGrabbing(void* handle);
/* Waits up to msec for the next frame; MV_E_NODATA when none came. */
int MV_CC_GetImageBuffer(void* handle, MvFrameOut* frame, uint32_t msec);
int MV_CC_FreeImageBuffer(void* handle, MvFrameOut* frame);
int MV_CC_SaveImageEx3(void* handle, MvSaveImageParam* param);

#ifdef __cplusplus
}
#endif

#endif
