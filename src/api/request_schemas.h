#pragma once
#include "common/json_record.h"

namespace pf {

// The records the API's POST bodies are decoded into: which keys each call reads and of what
// kind. Shared by the handlers and by whatever else must read a body as they do.
const RecordSchema& taskSchema();            // add: one task record in its JSON form
const RecordSchema& batchSchema();           // batch add: {"tasks": [task records]}
const RecordSchema& updateSchema();          // edit: id, name, listenPort, targetAddr, limits
const RecordSchema& idSchema();              // a task's start, stop, delete; a token's revoke: {"id": ...}
const RecordSchema& loginSchema();           // {"password": ...}
const RecordSchema& changePasswordSchema();  // {"oldPassword": ..., "newPassword": ...}
const RecordSchema& portSchema();            // the panel's port move: {"port": ...}
const RecordSchema& tokenNameSchema();       // a new API token: {"name": ...}

}  // namespace pf
