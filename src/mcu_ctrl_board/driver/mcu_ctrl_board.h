/* Framed serial link with the MCU control board (driver level).
 *
 * Conventions: plain C functions; results 0 on success, negative on failure.
 * The link is process-wide: one port, one state word, one sample buffer.
 * Everything the MCU sends is handled on the port's receive thread, which calls
 * the RTU_* callbacks below; the other operations may be called from any thread.
 * The state word reaches the MCU only in answers to its polls. */
#ifndef MCU_CTRL_BOARD_MCU_CTRL_BOARD_H
#define MCU_CTRL_BOARD_MCU_CTRL_BOARD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One environment sample as handed to the application: every field
 * little-endian (the wire carries them big-endian). */
typedef struct MCBEnvSample {
  uint8_t Timestamp[4];   /* unsigned seconds since the epoch */
  uint8_t Temperature[2]; /* signed, 0.1 degree Celsius */
  uint8_t Humidity[2];    /* unsigned, 0.1 %RH */
  uint8_t Illuminance[4]; /* unsigned, lux */
  uint8_t Voltage[2];     /* unsigned, 0.1 V */
} MCBEnvSample;

/* Failure codes. */
enum {
  MCB_ERR_NO_LOCKS = -1,   /* MCBComInit: a lock cannot be made */
  MCB_ERR_PORT = -2,       /* MCBComInit: the port cannot be opened */
  MCB_ERR_STATE = -1,      /* state setters: an unknown value, or the link is closed */
  MCB_ERR_CLOSED = -1,     /* MCBReqEnvCurData: the link is closed */
  MCB_ERR_SHORT_WRITE = -2 /* MCBReqEnvCurData: the request was not written whole */
};

/* Values of the state setters. */
enum {
  MCB_STATE_CLEAR = 0,     /* clears the bit (or both bits of a pair) */
  MCB_STATE_BUSY = 1,      /* maintenance on; capturing; environment data received */
  MCB_STATE_REPORTING = 16 /* uploading; reporting the environment data */
};

/* Opens "/dev/ttymxc2": 0, or MCB_ERR_NO_LOCKS, MCB_ERR_PORT. Opening an open
 * link does nothing and returns 0. */
int MCBComInit(void);
/* The same on another device (tests run the link over a pty). */
int MCBComInitDevice(const char* devicePath);
/* Closes the link; always 0. The photo latch and the parameters survive. */
int MCBComExit(void);
/* Stores the parameter block of the next ParamsQuery answer; always 0. */
int MCBConfParameters(uint32_t versionCode, uint8_t ctrlMode, uint8_t lightDuration,
                      uint8_t startHour, uint8_t endHour, uint16_t takePhotoIntervalMinutes);
/* State bits: 0, or MCB_ERR_STATE.
 * Maintenance: MCB_STATE_BUSY sets, MCB_STATE_CLEAR clears. Camera and
 * environment: MCB_STATE_BUSY sets "busy", MCB_STATE_REPORTING sets
 * "uploading/reporting" (each clearing the other), MCB_STATE_CLEAR clears both. */
int MCBSetMNTStateBit(uint8_t value);
int MCBSetCamStateBit(uint8_t value);
int MCBSetEnvStateBit(uint8_t value);
/* Asks the MCU for its current sample: 0, MCB_ERR_CLOSED or MCB_ERR_SHORT_WRITE. */
int MCBReqEnvCurData(void);
/* The time (seconds since the epoch) of the last frame with a good CRC, 0 for
 * none yet; the state word (4 bytes, bit 0 of byte 0 first) as the next status
 * answer carries it; the time the clock was last set from the MCU's, 0 for
 * never. Always 0. Any pointer may be null. */
int MCBGetLinkStatus(int64_t* lastFrame, uint8_t* stateWord, int64_t* clockFromMcu);
/* The gap in milliseconds between the last two status polls; 0 until two came. */
int64_t MCBGetPollPeriodMs(void);
/* 1 while the link is open and its receive thread runs, else 0. */
int MCBIsRecvAlive(void);
/* CRC-16/MODBUS; goes on the wire low byte first. */
uint16_t CRC16(const uint8_t* data, uint16_t length);

/* Defined by the application; called on the receive thread. The samples are
 * only valid during the call. */
int RTU_SendGrpEnvData(const MCBEnvSample* samples, int count);
int RTU_SendOneEnvData(const MCBEnvSample* sample);
int RTU_RequestTakePhoto(void);
/* 0 once the parameters were reloaded with MCBConfParameters; otherwise the
 * ParamsQuery stays unanswered. */
int RTU_LoadMCUParamsCfg(void);
int RTU_NotifyPwrWillOff(void);
/* Status questions: 1 yes, 0 no. Called with the state lock held: they must
 * not call the state setters. */
int RTU_IsInetAvailable(void);
int RTU_IsSyncedNtpTime(void);
int RTU_IsLoginMqServer(void);

#ifdef __cplusplus
}
#endif

#endif
