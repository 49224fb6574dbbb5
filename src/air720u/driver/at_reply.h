/* Parsers of the modem's AT replies. Pure functions on zero-terminated reply
 * texts, shared by the AT channel and its tests and fuzzer.
 *
 * Results follow the channel's codes (air720u.h): the value (0 or more) on
 * success, AIR720U_ERR_REPLY (-5) for a missing final "OK" or a field of the
 * wrong length, AIR720U_ERR_FIELD (-6) for a bad character in a field,
 * AIR720U_ERR_NO_LINE (-7) when no line carries the wanted tag. */
#ifndef AIR720U_AT_REPLY_H
#define AIR720U_AT_REPLY_H

#include <stdint.h>

#include "air720u/driver/air720u.h"

#ifdef __cplusplus
extern "C" {
#endif

/* "AT+CGSN": 15 with the IMEI and a zero byte in out[16], or -5. */
int32_t air720u_parseImei(const char* reply, char* out);
/* "AT+CREG?": the registration status (n,stat form only), or -5, -6, -7. */
int32_t air720u_parseCreg(const char* reply);
/* "AT+CSQ": the signal value as reported (99 included), or -5, -6, -7. */
int32_t air720u_parseCsq(const char* reply);
/* "AT+CPIN?": 1 when ready, else -5. */
int32_t air720u_parseCpin(const char* reply);
/* "AT+ICCID": 20 with the ICCID and a zero byte in out[21], or -5, -6, -7. */
int32_t air720u_parseIccid(const char* reply, char* out);
/* The code of a "+CME ERROR: <n>" line in a reply (numeric form), or -1. */
int32_t air720u_parseCmeError(const char* reply);
/* The meaning of a +CME ERROR code in words, or NULL for one without. */
const char* air720u_cmeErrorText(int32_t code);
/* "ATE0": 0 when the exchange gave a reply with the final "OK", otherwise the
 * exchange result minus 2. */
int32_t air720u_echoOffResult(int32_t exchangeResult, const char* reply);

#ifdef __cplusplus
}
#endif

#endif
