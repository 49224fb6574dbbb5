/* Text, time, hex, bit, file, directory and socket helpers of the driver level.
 * Plain functions without state; texts are zero-terminated. */
#ifndef SWAPI_SWUTIL_H
#define SWAPI_SWUTIL_H

#include <stdint.h>
#include <sys/time.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bits: bit k of an array lives in byte k/8 at position k%8. */
unsigned char sw_char_getBit(unsigned char byte, int bit);
int sw_char_setBit(unsigned char* bytePtr, int bit, int value);
unsigned char sw_chararry_getBit(const unsigned char* array, int nbytes, int bit);
int sw_chararry_setBit(unsigned char* array, int nbytes, int bit, int value);

/* Time and clock. */
typedef int (*sw_clock_setter_t)(const struct timeval* tv);
/* Replaces the call that sets the system clock (tests); null restores settimeofday. */
void sw_set_clock_setter(sw_clock_setter_t setter);
int xsetlocaltime(const char* text);
int xgettickcount(uint32_t* out);
/* Forms "datetime", "datetime(h)", "date", "time", "time(h)"; buffer of at least 24 bytes. */
char* xstrgettime(char* buffer, const char* form);
char* xstrtimegrow(char* buffer, const char* form, int64_t deltaMs);
int xstrtimecmp(const char* text1, const char* text2, const char* form, int64_t* outDiffMs);

/* Hex. */
int xstrfromhex(const unsigned char* bytes, int count, char* text, const char* prefix,
                const char* separator);
int xstrtohex(const char* text, unsigned char* bytes);

/* Text. */
char* xstrtolower(char* text);
char* xstrtoupper(char* text);
int xstrcharcnt(const char* text, char ch);
int xstrcharreplace(char* text, char from, char to);
int xstrisint(const char* text);
int xstrishex(const char* text);
int xstrisfloat(const char* text);
int xstrcasecmp(const char* a, const char* b);
int xstrncasecmp(const char* a, const char* b, int n);
char* xstrcasestr(const char* text, const char* side, const char* needle);
char* xstrcasechr(const char* text, const char* side, char ch);
const char* xGetPathFileName(const char* path);
/* dirOut and nameOut (each optional) hold at least 260 bytes. */
int xGetSelfRunningInfo(char* dirOut, char* nameOut);

/* Files and directories. */
int sw_file_update(const char* path, const char* mode, const void* data, int length);
/* Writes `length` bytes so that they survive a power cut whole or not at all:
 * into `path`.tmp, flushed to the disk, renamed over `path`, the directory
 * flushed. The length, or -1 (null arguments, a negative length, any failure,
 * after which `path` is as it was and no temporary file is left). */
int sw_file_updateDurably(const char* path, const void* data, int length);
long sw_file_getSize(const char* path);
int sw_file_load(const char* path, const char* mode, void* buffer, int bufferSize);
int sw_file_rename(const char* from, const char* to);
int sw_file_delete(const char* path);
int sw_file_exists(const char* path);
int sw_dir_exists(const char* path);
long sw_file_copy(const char* from, const char* to, int noOverwrite);
int sw_dir_create(const char* path);
typedef struct sw_dir sw_dir_t;
sw_dir_t* sw_dir_open(const char* path);
/* Name of the next entry, or null at the end. */
const char* sw_dir_read(sw_dir_t* dir);
void sw_dir_close(sw_dir_t* dir);
int sw_dir_delete(const char* path);

/* Record texts of name=value pairs. */
char* sw_str_getFieldValue(const char* buffer, int length, char delimiter, const char* name,
                           char* out, int outSize);
char* sw_str_getFieldName(const char* buffer, int length, char delimiter, char* out, int outSize,
                          const char* value);
int sw_str_setFieldValue(char* buffer, int size, char delimiter, const char* name,
                         const char* value, int create, int* outDelta);
int sw_str_setFieldName(char* buffer, int size, char delimiter, const char* name,
                        const char* value, int create, int* outDelta);
int sw_str_delFieldByName(char* buffer, int size, char delimiter, const char* name, int* outDelta);
int sw_str_delFieldByValue(char* buffer, int size, char delimiter, const char* value,
                           int* outDelta);

/* Configuration files. */
char* sw_file_getCfgString(const char* path, const char* section, const char* operation, char* a,
                           char* b, int size);
int sw_file_setCfgString(const char* path, const char* section, const char* operation,
                         const char* name, const char* value, int create);
int sw_file_delCfgString(const char* path, const char* section, const char* operation,
                         const char* name, const char* value);

/* Sockets (IPv4; address and port in network byte order). */
int sw_tcp_socket(void);
int sw_tcp_connect(int sock, uint32_t address, uint16_t port);
int sw_tcp_bind(int sock, uint32_t address, uint16_t port);
int sw_tcp_listen(int sock, int backlog);
int sw_tcp_accept(int sock, uint32_t* peerAddress, uint16_t* peerPort);
int sw_tcp_send(int sock, const void* data, int length);
int sw_tcp_recv(int sock, void* data, int length);
int sw_tcp_close(int sock);
int sw_tcp_ioctl(int sock, unsigned long request, void* arg);

#ifdef __cplusplus
}
#endif

#endif
