#include "api/request_schemas.h"

namespace pf {

const RecordSchema& taskSchema() {
  static const RecordSchema schema{{
      {"id", FieldKind::String},
      {"name", FieldKind::String},
      {"listenPort", FieldKind::String},
      {"targetAddr", FieldKind::String},
      {"targetAddrs", FieldKind::StringList},
      {"status", FieldKind::String},
      {"tcpConnections", FieldKind::Int32},
      {"udpConnections", FieldKind::Int32},
      {"bytesSent", FieldKind::Int64},
      {"bytesRecv", FieldKind::Int64},
      {"startTime", FieldKind::Time},
      {"errorMessage", FieldKind::String},
      {"maxConns", FieldKind::Int32},
      {"rateLimit", FieldKind::Int64},
      {"healthStatus", FieldKind::String},
      {"quotaBytes", FieldKind::Int64},
      {"quotaResetDay", FieldKind::Int32},
      {"expiresAt", FieldKind::String},
      {"maxConnsPerClient", FieldKind::Number},
      {"allowList", FieldKind::StringList},
      {"denyList", FieldKind::StringList},
      {"proxyProtocol", FieldKind::String},
      {"balance", FieldKind::String},
  }};
  return schema;
}

const RecordSchema& batchSchema() {
  static const RecordSchema schema{{{"tasks", FieldKind::RecordList, &taskSchema()}}};
  return schema;
}

const RecordSchema& updateSchema() {
  static const RecordSchema schema{{
      {"id", FieldKind::String},
      {"name", FieldKind::String},
      {"listenPort", FieldKind::String},
      {"targetAddr", FieldKind::String},
      {"quotaBytes", FieldKind::Int64},
      {"quotaResetDay", FieldKind::Int32},
      {"expiresAt", FieldKind::String},
      {"rateLimit", FieldKind::Int64},
      {"maxConnsPerClient", FieldKind::Number},
      {"allowList", FieldKind::StringList},
      {"denyList", FieldKind::StringList},
      {"proxyProtocol", FieldKind::String},
      {"balance", FieldKind::String},
  }};
  return schema;
}

const RecordSchema& idSchema() {
  static const RecordSchema schema{{{"id", FieldKind::String}}};
  return schema;
}

const RecordSchema& loginSchema() {
  static const RecordSchema schema{{{"password", FieldKind::String}}};
  return schema;
}

const RecordSchema& changePasswordSchema() {
  static const RecordSchema schema{{
      {"oldPassword", FieldKind::String},
      {"newPassword", FieldKind::String},
  }};
  return schema;
}

const RecordSchema& portSchema() {
  static const RecordSchema schema{{{"port", FieldKind::String}}};
  return schema;
}

const RecordSchema& tokenNameSchema() {
  static const RecordSchema schema{{{"name", FieldKind::String}}};
  return schema;
}

}  // namespace pf
