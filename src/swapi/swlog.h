/* Driver-level logging: formats a record and hands it to the application's
 * logger through LogFromApp. Levels: 0 trace, 1 debug, 2 info, 3 warn, 4 error,
 * 5 fatal (a fatal record ends the process); any other level drops the record. */
#ifndef SWAPI_SWLOG_H
#define SWAPI_SWLOG_H

#ifdef __cplusplus
extern "C" {
#endif

enum { SW_LOG_TRACE = 0, SW_LOG_DEBUG = 1, SW_LOG_INFO = 2, SW_LOG_WARN = 3, SW_LOG_ERROR = 4, SW_LOG_FATAL = 5 };

/* `file` is the caller's source file base name, `line` its line; a line of 0 or
 * less adds no source prefix. Formats into an 8192-byte stack buffer. */
void sw_log_writeWithLevel(int level, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

/* Defined by the application (baseapp); declared here for the driver level. */
void LogFromApp(const char* level, const char* file, int line, const char* message);

#ifdef __cplusplus
}
#endif

#endif
