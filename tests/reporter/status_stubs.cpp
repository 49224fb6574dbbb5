// The MCU link's driver asks network supervision two questions; network
// supervision is not part of this test binary.
extern "C" int RTU_IsInetAvailable(void) { return 0; }
extern "C" int RTU_IsSyncedNtpTime(void) { return 0; }
