/* What the camera stand-in saw, for tests. Not part of the SDK interface: only
 * the stand-in library (never the vendor's) provides these.
 *
 * The stand-in simulates USB cameras as the scenario file named by the
 * environment variable MVCAM_SIM_SCENARIO describes (see the README); it reads
 * the file again at every MV_CC_Initialize that starts an SDK session. */
#ifndef CAMERA_SIM_H
#define CAMERA_SIM_H

#ifdef __cplusplus
extern "C" {
#endif

#define MVCAM_SIM_SCENARIO_ENV "MVCAM_SIM_SCENARIO"

typedef struct MvSimStats {
  unsigned initCalls;       /* MV_CC_Initialize, successful or not */
  unsigned finalizeCalls;
  unsigned enumCalls;
  unsigned triggers;        /* software triggers accepted */
  unsigned framesDelivered; /* frames lent by MV_CC_GetImageBuffer */
  unsigned saves;           /* successful MV_CC_SaveImageEx3 */
  int sessions;             /* SDK sessions open now (initialised, not finalised) */
  int maxSessions;          /* the most open at once */
  int liveHandles;          /* created, not destroyed */
  int openDevices;
  int grabbing;
  int framesOutstanding;    /* lent and not returned */
} MvSimStats;

void MvSim_GetStats(MvSimStats* out);
/* Zeroes the counters; the "now" values keep following the live state. */
void MvSim_ResetStats(void);

#ifdef __cplusplus
}
#endif

#endif
