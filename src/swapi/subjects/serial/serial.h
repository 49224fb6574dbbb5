/* Raw serial port with its own receive thread.
 *
 * The receive thread reads one byte at a time into a 65535-byte buffer (always
 * followed by a zero byte) and calls onRecv after each byte, onIdle when the
 * line is quiet. Callbacks run on the receive thread; a negative result ends it.
 * Only the receive thread (or a caller that paused it) may touch the buffer. */
#ifndef SWAPI_SERIAL_H
#define SWAPI_SERIAL_H

#include <stdint.h>
#include <sys/select.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SERIAL_RECV_BUFFER_SIZE 65535

typedef struct serial_port serial_port_t;
typedef int32_t (*serial_callback_t)(serial_port_t* port, int32_t userValue);

/* Opens and configures the device, starts its receive thread; null on failure.
 * parityName: "odd", "even" (any case), anything else means no parity. */
serial_port_t* serial_open(const char* devicePath, int baudRate, const char* parityName,
                           serial_callback_t onRecv, serial_callback_t onIdle, int32_t userValue);
void serial_close(serial_port_t* port, int timeoutMs);
int serial_send_data(serial_port_t* port, const void* data, int length);
char* serial_get_recv_buffer(serial_port_t* port);
int serial_get_recv_buffer_bytes(serial_port_t* port);
void serial_clear_recv_buffer(serial_port_t* port);
const char* serial_get_log_prefix(serial_port_t* port);
void serial_printf_recv_buffer(serial_port_t* port, int level);
int serial_recvThrd_isAlive(serial_port_t* port);
void serial_recvThrd_pause(serial_port_t* port);
void serial_recvThrd_resume(serial_port_t* port);

/* Marks fd in each given set and waits up to ms (ms < 0: no limit); select's result. */
int sw_tcp_select(int fd, fd_set* readSet, fd_set* writeSet, fd_set* errorSet, int ms);

#ifdef __cplusplus
}
#endif

#endif
