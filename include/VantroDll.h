/*
 * VantroDll.h - host library for the hub of the wireless sensor network
 * evaluation kit, reached through an FTDI USB-serial bridge.
 *
 * Four families of calls:
 *   Ei*   error information records (every fallible call reports through one)
 *   PCom* command/reply packet link to devices behind an FTDI bridge
 *   Hub*  the hub's own commands
 *   Ver*  version strings (and WsnGetApiVer)
 *
 * Conventions shared by every call:
 *   - A fallible call returns -1 (NULL for an open call) on failure and, when
 *     the caller passed a valid EI_ID as its last argument, stores an error in
 *     it: an identifier-and-template such as
 *       "PComLibErr.SendTimeout: Timed out sending data to device."
 *     and an argument list (arguments separated by form feeds). EiGetMsg
 *     builds the readable message. The EI_ID may be NULL.
 *   - A successful call leaves the last error in the EI_ID untouched.
 *   - Handles are opaque. A closed handle is invalid for ever, even after a
 *     later open: every call on it fails with its family's invalid-handle
 *     error and never touches freed memory.
 *   - Texts are NUL-terminated byte strings; every limit counts bytes.
 *   - Any thread may call any function. An EI_ID serves one thread at a time;
 *     PCOM_ID and HUB_ID may be shared by threads (transactions are
 *     serialised per connection), but must not be closed while in use.
 */
#ifndef VANTRO_DLL_H
#define VANTRO_DLL_H

#include <stdarg.h>
#include <stdint.h>

/* On Windows the functions come from VantroDll_1_X_X.dll: declared
 * dllimport for applications, dllexport while the DLL itself is built.
 * Define VANTRO_STATIC to link the library's objects in directly. */
#if defined(_WIN32) && !defined(VANTRO_STATIC) && !defined(VANTRO_BUILD_DLL)
#  define VANTRO_API __declspec(dllimport)
#elif defined(_WIN32) && defined(VANTRO_BUILD_DLL)
#  define VANTRO_API __declspec(dllexport)
#elif defined(__GNUC__)
#  define VANTRO_API __attribute__((visibility("default")))
#else
#  define VANTRO_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------ */
/* Handles and option records                                                */
/* ------------------------------------------------------------------------ */

/* Opaque handles. */
typedef struct EI_REC   *EI_ID;
typedef struct PCOM_REC *PCOM_ID;
typedef struct HUB_REC  *HUB_ID;

/* Magic numbers of the option records (and of the handles' records). */
#define EI_SPECS_MAGIC   0x45492020u /* "EI  " */
#define PCOM_SPECS_MAGIC 0x50434F4Du /* "PCOM" */
#define HUB_SPECS_MAGIC  0x48554220u /* "HUB " */

/* Options of EiOpen: magic alone. Fill it with EiInitSpecs. */
typedef struct EI_SPECS   { uint32_t magic; } EI_SPECS;

/* Options of PComOpen. Defaults (PComInitSpecs): magic PCOM_SPECS_MAGIC,
 * usbId 0 (must be set: VID << 16 | PID), devType NULL (must be set: the
 * bridge's USB description, matched exactly), devName NULL (no name query;
 * otherwise the name the device at address 2 reports must match exactly),
 * devNum 1 (which of the matching devices, from 1), defTimeout 5000 ms. */
typedef struct PCOM_SPECS { uint32_t magic; uint32_t usbId; const char *devType;
                            const char *devName; uint32_t devNum; uint32_t defTimeout; } PCOM_SPECS;

/* Options of HubOpen: magic alone. Fill it with HubInitSpecs. */
typedef struct HUB_SPECS  { uint32_t magic; } HUB_SPECS;

/* ------------------------------------------------------------------------ */
/* Error information                                                         */
/* ------------------------------------------------------------------------ */

/* Fills the first `size` bytes of *specs with the defaults (size 2 writes
 * only the first two bytes of the magic). A size above sizeof(EI_SPECS)
 * zeroes all `size` bytes, then writes the defaults. A NULL `specs` does
 * nothing, whatever `size` says. */
VANTRO_API void        EiInitSpecs(EI_SPECS *specs, uint32_t size);

/* Creates an error information record, with no error stored. `specs` may
 * be NULL (defaults, whatever `size` says); otherwise its magic must be
 * EI_SPECS_MAGIC (tested first) and `size` at most 4. Returns NULL when
 * specs is refused or memory is short (nothing is stored anywhere). */
VANTRO_API EI_ID       EiOpen(const EI_SPECS *specs, uint32_t size);

/* Destroys the record. 0 on success, -1 when `ei` is not a valid record
 * (NULL, or closed already). Texts returned from it are invalid afterwards. */
VANTRO_API int32_t     EiClose(EI_ID ei);

/* Stores an error, replacing the previous one: `id` is the
 * identifier-and-template ("Group.Name: text with {0} placeholders"; the
 * identifier runs to the first ':', the group to the last '.' before it,
 * the template starts after the ':' and the spaces behind it), `argFmt` a
 * printf format for the argument list (arguments separated by '\f'), or
 * NULL for an empty list. Each text is cut at 511 bytes without notice. A
 * value (or `id`) may be one of the record's own texts (EiGetArgs, EiGetId):
 * it is read before anything is overwritten. An empty `id` returns the
 * record to the no-error state. Never allocates. Does nothing on a NULL or
 * invalid record, or a NULL `id`. */
VANTRO_API void        EiSet(EI_ID ei, const char *id, const char *argFmt, ...);

/* EiSet with a va_list (used at most once, by the formatting). */
VANTRO_API void        EiSetVa(EI_ID ei, const char *id, const char *argFmt, va_list argList);

/* 1 when the stored error is `err` (a bare identifier such as
 * "PComLibErr.SendTimeout", or a whole identifier-and-template, whose
 * template is not compared), else 0. Exact, case-sensitive, whole
 * identifiers only: "X.1" matches neither "X.12" nor "X.". With no
 * identifier stored (no error, no ':' in the stored text, or ':' first) it
 * tests whether the stored text begins with `err`, so "" gives 1. 0 on an
 * invalid record or a NULL `err`. */
VANTRO_API int32_t     EiErrIs(EI_ID ei, const char *err);

/* 1 when the stored error belongs to `group` (e.g. "PComLibErr"; a text
 * that goes on with '.' after the group, such as the identifier itself,
 * matches too), else 0. Whole group names only: "PCom" is not "PComLibErr".
 * With no group stored it tests whether the stored text begins with
 * `group`, so "" gives 1. 0 on an invalid record or a NULL `group`. */
VANTRO_API int32_t     EiGroupIs(EI_ID ei, const char *group);

/* The stored identifier-and-template, or
 * "[No error information is available (not initialized).]" for an invalid
 * record, or "[No error information is available (not set).]" when no error
 * is stored. Valid until the next EiSet on the record or its EiClose. */
VANTRO_API const char *EiGetId(EI_ID ei);

/* The stored argument list ('\f'-separated, possibly empty), or a constant
 * "" for an invalid record. Valid until the next EiSet or EiClose. */
VANTRO_API const char *EiGetArgs(EI_ID ei);

/* The readable message: the template with each placeholder replaced by
 * its argument, cut at 1023 bytes, or one of the no-information texts of
 * EiGetId. Template syntax: "{{" and "}}" are literal braces; '{' opens a
 * placeholder that runs to its matching '}' (nested braces counted) and
 * whose index is the number right after the '{' (read as atoi reads it;
 * none gives 0; beyond int32 saturates); a missing argument is shown as
 * "[NoArgumentWasAvailableToInsert]"; an unterminated placeholder ends the
 * message; a lone '}' is itself. Writes the record (one thread at a time);
 * the text is valid until the next EiGetMsg on the record or its EiClose,
 * and EiSet does not change it. Never NULL. */
VANTRO_API const char *EiGetMsg(EI_ID ei);

/* ------------------------------------------------------------------------ */
/* Packet communication                                                      */
/* ------------------------------------------------------------------------ */

/* One command/reply transaction: sends command `cmdType` (0-124) with
 * `cmdLen` (0-65535) bytes of `cmd` to device `devAddr` (0-15) and reads the
 * reply. Returns 0 when the reply body is exactly `replyLen` bytes (now in
 * `reply`); otherwise -1 with PComLibErr.ReplyTooShort or the transaction's
 * error (range errors, FT_* failures, time-outs, PComLibErr.ReplyTooBigForBuf,
 * an error reply of the device stored as the device sent it). Runs at the
 * connection's default time-out. */
VANTRO_API int32_t PComCmdAndReply(PCOM_ID com, uint32_t devAddr, uint32_t cmdType, const void *cmd,
                                   uint32_t cmdLen, void *reply, uint32_t replyLen, EI_ID ei);

/* PComCmdAndReply with a time-out in ms for this call only (also bounds the
 * wait for the connection's lock). */
VANTRO_API int32_t PComCmdAndReplyT(PCOM_ID com, uint32_t devAddr, uint32_t cmdType, const void *cmd,
                                    uint32_t cmdLen, void *reply, uint32_t replyLen, uint32_t timeout,
                                    EI_ID ei);

/* As PComCmdAndReply, but accepts a reply of any length up to `replyBufSize`
 * and returns that length (0 to replyBufSize), or -1. A longer reply is
 * drained and refused with PComLibErr.ReplyTooBigForBuf (NoBufForReply when
 * replyBufSize is 0), the buffer untouched. */
VANTRO_API int32_t PComCmdAndVarReply(PCOM_ID com, uint32_t devAddr, uint32_t cmdType, const void *cmd,
                                      uint32_t cmdLen, void *replyBuf, uint32_t replyBufSize, EI_ID ei);

/* PComCmdAndVarReply with a time-out in ms for this call only. */
VANTRO_API int32_t PComCmdAndVarReplyT(PCOM_ID com, uint32_t devAddr, uint32_t cmdType, const void *cmd,
                                       uint32_t cmdLen, void *replyBuf, uint32_t replyBufSize,
                                       uint32_t timeout, EI_ID ei);

/* Sets the connection's default time-out (ms) and the device's read and
 * write time-outs; the wait for the lock is bounded by the new value.
 * 0, or -1 (PComLibErr.FailedFtSetTimeouts, FailedToWaitForSem,
 * InvalidPComId) with the old default kept. */
VANTRO_API int32_t PComSetDefTimeout(PCOM_ID com, uint32_t timeout, EI_ID ei);

/* Fills the first `size` bytes of *specs with the defaults (see PCOM_SPECS);
 * a larger size zeroes all `size` bytes, then writes the defaults. */
VANTRO_API void    PComInitSpecs(PCOM_SPECS *specs, uint32_t size);

/* Finds, opens and configures a device (under the system-wide device-list
 * lock): the devNum-th bridge whose USB ID and description match (and whose
 * device reports devName, when set). `specs` NULL means all defaults (which
 * are refused: usbId must be set). `size` is how many leading bytes of
 * *specs to use (at most sizeof(PCOM_SPECS)). NULL on failure. */
VANTRO_API PCOM_ID PComOpen(const PCOM_SPECS *specs, uint32_t size, EI_ID ei);

/* Closes the device and destroys the connection, after waiting at most
 * 5000 ms for a transaction in progress. 0, or -1 (InvalidPComId, or
 * FailedToWaitForSem with the connection left open). */
VANTRO_API int32_t PComClose(PCOM_ID com, EI_ID ei);

/* Ask the device at `devAddr` for its type (command 121), name (122) or
 * version (123) into `buf` (`bufSize` bytes), NUL-terminated over the
 * reply's last byte. 0, or -1 (PComLibErr.ReplyTooShort for an empty
 * reply, or the transaction's error). */
VANTRO_API int32_t PComGetDevType(PCOM_ID com, uint32_t devAddr, char *buf, uint32_t bufSize, EI_ID ei);
VANTRO_API int32_t PComGetDevName(PCOM_ID com, uint32_t devAddr, char *buf, uint32_t bufSize, EI_ID ei);
VANTRO_API int32_t PComGetDevVer(PCOM_ID com, uint32_t devAddr, char *buf, uint32_t bufSize, EI_ID ei);

/* Ask the device for the error it holds (command 124): on success returns 0
 * with the device's error stored in `ei`; -1 on failure. */
VANTRO_API int32_t PComGetDevErr(PCOM_ID com, uint32_t devAddr, EI_ID ei);

/* ------------------------------------------------------------------------ */
/* Hub interface                                                             */
/* ------------------------------------------------------------------------ */

/* Fills the first `size` bytes of *specs with the defaults; a larger size
 * zeroes all `size` bytes, then writes the defaults. */
VANTRO_API void    HubInitSpecs(HUB_SPECS *specs, uint32_t size);

/* Opens the hub (USB ID 0x3A170C42, description "QX4031X Hub"), reads its
 * version and accepts it only when it contains "CBX200" and satisfies
 * WsnGetApiVer(). `specs` may be NULL; otherwise magic HUB_SPECS_MAGIC and
 * size at most 4. NULL on failure (HubLibErr.InvalidSpecs,
 * HubLibErr.FaliedToAllocateMem, HubLibErr.IncompatibleBoardModel,
 * HubLibErr.IncompatibleHubVer, or the error of PComOpen / the version read). */
VANTRO_API HUB_ID  HubOpen(const HUB_SPECS *specs, uint32_t size, EI_ID ei);

/* Closes the hub and its connection. 0, or -1 (HubLibErr.InvalidHubId, or
 * PComClose's error; the handle is invalid afterwards in both cases). */
VANTRO_API int32_t HubClose(HUB_ID hub, EI_ID ei);

/* The hub's version string, NUL-terminated, into `buf` (`bufSize` bytes).
 * 0, or -1. */
VANTRO_API int32_t HubGetVer(HUB_ID hub, char *buf, uint32_t bufSize, EI_ID ei);

/* The hub's data (command 1) into `buf`: returns its length, 0 to bufSize,
 * or -1. `buf` may be NULL only when bufSize is 0. */
VANTRO_API int32_t HubGetData(HUB_ID hub, void *buf, uint32_t bufSize, EI_ID ei);

/* The value of register `regAddr` (command 2): 0 to 255, or -1. */
VANTRO_API int32_t HubReadReg(HUB_ID hub, uint16_t regAddr, EI_ID ei);

/* Writes `value` to register `regAddr` (command 3). 0, or -1. */
VANTRO_API int32_t HubWriteReg(HUB_ID hub, uint16_t regAddr, uint8_t value, EI_ID ei);

/* RSSI measurement (command 4): `params` points to 3 bytes sent with
 * `paramByte`; the 2-byte result's first `resultSize` bytes (0-2) go to
 * `result`. 0, or -1 (HubLibErr.InvalidStructSize for resultSize above 2,
 * checked once the hub has answered; HubLibErr.NullPointer for a NULL
 * `params`, or a NULL `result` with a non-zero size, before anything is
 * sent). */
VANTRO_API int32_t HubRssi(HUB_ID hub, const void *params, uint8_t paramByte, void *result,
                           uint32_t resultSize, EI_ID ei);

/* Calibration (command 5) with `calByte`. 0, or -1. */
VANTRO_API int32_t HubCal(HUB_ID hub, uint8_t calByte, EI_ID ei);

/* Sends the first `configSize` bytes (0-3) of `config` as the hub's
 * configuration (command 6). 0, or -1 (HubLibErr.InvalidStructSize above 3,
 * HubLibErr.NullPointer for a NULL `config` with a non-zero size; both
 * before anything is sent). */
VANTRO_API int32_t HubSetConfig(HUB_ID hub, const void *config, uint32_t configSize, EI_ID ei);

/* ------------------------------------------------------------------------ */
/* Version strings                                                           */
/* ------------------------------------------------------------------------ */

/* Parses the first entry of `verStr` (entries separated by ';', white space
 * after a ';' skipped): name length (the text before the digits of the
 * first "digit.digit"), the three numbers (major.minor[.third]; a "Build "
 * text in the rest that holds a version overrides all three, the last of a
 * chain counting) and the rest (a pointer into verStr and its length, up
 * to the entry's end). An entry without a version is all name. Numbers
 * beyond int32 saturate at 2147483647. Every non-NULL output is written;
 * for a NULL or empty verStr all are 0 and *rest is verStr. Returns the
 * start of the next entry, or NULL after the last entry or for a NULL or
 * empty `verStr`. Works in place, in time linear in the entry. */
VANTRO_API const char *VerParse(const char *verStr, uint32_t *nameLen, uint32_t *majorNum,
                                uint32_t *minorNum, uint32_t *thirdNum, const char **rest,
                                uint32_t *restLen);

/* 1 when every entry of `reqVer` is satisfied by some entry of `availVer`
 * (same name, exact and case-sensitive; same first number; second number
 * at least as large; third number and rest not compared), else 0. An empty
 * string, or the empty text after a final ';', is one entry with an empty
 * name and numbers 0.0. A NULL reqVer gives 1; a NULL availVer (with reqVer
 * set) gives 0. */
VANTRO_API int32_t     VerIsCompat(const char *availVer, const char *reqVer);

/* The library's API version string, a constant that is never freed:
 * "QX40317 WSN Evaluation Kit 1.0.0 (Build 0100.0000.0000)". */
VANTRO_API const char *WsnGetApiVer(void);

#ifdef __cplusplus
}
#endif

#endif /* VANTRO_DLL_H */
