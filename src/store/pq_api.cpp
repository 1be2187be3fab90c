#include "store/pq_api.h"

#include <string>

#include "base/dynlib.h"

namespace navri::store::pq {

namespace {

using dynlib::Symbol;

Result<const Api*> Open() {
  static Api a;
  auto opened = dynlib::Open("libpq.so.5", "libpq");
  if (!opened) return Fail(opened.error());
  void* lib = *opened;
  std::string missing;
  bool ok = Symbol(lib, "PQconnectStart", a.connectStart, missing) && Symbol(lib, "PQconnectPoll", a.connectPoll, missing) &&
            Symbol(lib, "PQstatus", a.status, missing) && Symbol(lib, "PQsocket", a.socket, missing) &&
            Symbol(lib, "PQerrorMessage", a.errorMessage, missing) && Symbol(lib, "PQfinish", a.finish, missing) &&
            Symbol(lib, "PQsetnonblocking", a.setnonblocking, missing) &&
            Symbol(lib, "PQsetNoticeProcessor", a.setNoticeProcessor, missing) &&
            Symbol(lib, "PQsendQuery", a.sendQuery, missing) &&
            Symbol(lib, "PQsendQueryParams", a.sendQueryParams, missing) && Symbol(lib, "PQflush", a.flush, missing) &&
            Symbol(lib, "PQconsumeInput", a.consumeInput, missing) && Symbol(lib, "PQisBusy", a.isBusy, missing) &&
            Symbol(lib, "PQgetResult", a.getResult, missing) && Symbol(lib, "PQresultStatus", a.resultStatus, missing) &&
            Symbol(lib, "PQresultErrorField", a.resultErrorField, missing) &&
            Symbol(lib, "PQresultErrorMessage", a.resultErrorMessage, missing) && Symbol(lib, "PQclear", a.clear, missing) &&
            Symbol(lib, "PQntuples", a.ntuples, missing) && Symbol(lib, "PQgetvalue", a.getvalue, missing) &&
            Symbol(lib, "PQgetlength", a.getlength, missing) && Symbol(lib, "PQcmdTuples", a.cmdTuples, missing);
  if (!ok) return Fail(Error("load libpq: missing " + missing));
  return &a;  // the library stays loaded for the life of the process
}

}  // namespace

Result<const Api*> Get() {
  static const Result<const Api*> api = Open();
  return api;
}

}  // namespace navri::store::pq
