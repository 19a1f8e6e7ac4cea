// Where a status of the layers under the kit leaves the engine: the one place that turns it into
// the kit's result code and reports it, so that each failure is reported once, by the kit entry
// point that called down.
//
//   kind                                    kit's answer   reported
//   Ok                                      0              -
//   Locked                                  r4locked (50)  -
//   Refused                                 r4refused (60) as a refusal (reportRefusal)
//   EndOfTag                                r4eof (3)      -
//   NotFound                                r4after (2)    -
//   an error kind                           its e4 code    as an error (reportError)
//   Reported                                its code       - (the step that met it has)
//
// A status's notices (what a step met and went on after) are reported in the order they were
// met, those before it first and those after it last; the answer is the status's own.
//
// The errors: LockFailed e4::lock, OpenFailed e4::open, PermissionDenied e4::permission,
// AccessDenied e4::access, TooManyFiles e4::numFiles, FileMissing e4::fileFind, SecondInstance
// e4::instance, ReadFailed e4::read, UnlockFailed e4::unlock, WriteFailed and FileTooLarge
// e4::write, BadData e4::data, BadFieldName e4::fieldName, SeekFailed e4::seek, BadIndex and the
// index file's own kinds (Corrupt, CollationNotSupported, UnsupportedTag, KeyTypeUnknown,
// InvalidArgument) e4::index, BadTagName e4::tagName, BadPosition e4::info, OutOfMemory
// e4::memory, BadParameter e4::parameter, NullParameter e4::parameterNull, BadVersion
// e4::version. An error is reported with the status's location, operation and detail lines,
// exactly as they are.
#pragma once

#include "store/code4.h"
#include "store/status.h"

namespace store {

class Data4;

// The kit's error code of an error kind (status.isError()).
int kitErrorCode(Status::Kind kind);

// Reports the status through the context as the table above says, and answers the kit's code.
int reportStatus(Code4& code, const Status& status);

// The open of a table's index file: as reportStatus, except for a file that cannot be opened
// (OpenFailed, AccessDenied), which is reported as e4::open, or, with openErrorReport off, kept
// as the context's failed open (e4::access when another program keeps the file from being
// shared, else e4::open) and answered r4failedOpen, the context's status.
int reportIndexOpen(Code4& code, const Status& status);

// The record count as the kit answers it: the count, or the kit's code of the failure, reported.
// recordCount: the count kept under the append or the whole-table lock when the table holds one;
// countOnDisk: the header's, always.
long recordCount(Data4& table);
long countOnDisk(Data4& table);

}  // namespace store
