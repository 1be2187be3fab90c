#pragma once

#include <libpq-fe.h>

#include "base/error.h"

// libpq, opened the first time a PostgreSQL store is used: its dependency
// tree (TLS, Kerberos, LDAP) would otherwise be loaded at every start.
namespace navri::store::pq {

struct Api {
  PGconn* (*connectStart)(const char*);
  PostgresPollingStatusType (*connectPoll)(PGconn*);
  ConnStatusType (*status)(const PGconn*);
  int (*socket)(const PGconn*);
  char* (*errorMessage)(const PGconn*);
  void (*finish)(PGconn*);
  int (*setnonblocking)(PGconn*, int);
  PQnoticeProcessor (*setNoticeProcessor)(PGconn*, PQnoticeProcessor, void*);
  int (*sendQuery)(PGconn*, const char*);
  int (*sendQueryParams)(PGconn*, const char*, int, const Oid*, const char* const*, const int*, const int*, int);
  int (*flush)(PGconn*);
  int (*consumeInput)(PGconn*);
  int (*isBusy)(PGconn*);
  PGresult* (*getResult)(PGconn*);
  ExecStatusType (*resultStatus)(const PGresult*);
  char* (*resultErrorField)(const PGresult*, int);
  char* (*resultErrorMessage)(const PGresult*);
  void (*clear)(PGresult*);
  int (*ntuples)(const PGresult*);
  char* (*getvalue)(const PGresult*, int, int);
  int (*getlength)(const PGresult*, int, int);
  char* (*cmdTuples)(PGresult*);
};

// The loaded library; loaded once, thread-safe.
Result<const Api*> Get();

}  // namespace navri::store::pq
