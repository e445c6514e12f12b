#pragma once
// The record schemas the API handlers decode with, under the names the targets use.
#include "api/request_schemas.h"

namespace pf::fuzz {

inline const RecordSchema& kTaskSchema = taskSchema();
inline const RecordSchema& kBatchSchema = batchSchema();
inline const RecordSchema& kUpdateSchema = updateSchema();
inline const RecordSchema& kIdSchema = idSchema();
inline const RecordSchema& kLoginSchema = loginSchema();
inline const RecordSchema& kChangePasswordSchema = changePasswordSchema();
inline const RecordSchema& kPortSchema = portSchema();

}  // namespace pf::fuzz
