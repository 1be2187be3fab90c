#include "store/pq_api.h"

#include <dlfcn.h>

#include <string>

namespace navri::store::pq {

namespace {

template <class F>
bool Load(void* lib, const char* name, F& out, std::string& missing) {
  out = reinterpret_cast<F>(::dlsym(lib, name));
  if (out == nullptr) missing = name;
  return out != nullptr;
}

Result<const Api*> Open() {
  static Api a;
  void* lib = ::dlopen("libpq.so.5", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    return Fail(Error(std::string("load libpq: ") + (why != nullptr ? why : "not found")));
  }
  std::string missing;
  bool ok = Load(lib, "PQconnectStart", a.connectStart, missing) && Load(lib, "PQconnectPoll", a.connectPoll, missing) &&
            Load(lib, "PQstatus", a.status, missing) && Load(lib, "PQsocket", a.socket, missing) &&
            Load(lib, "PQerrorMessage", a.errorMessage, missing) && Load(lib, "PQfinish", a.finish, missing) &&
            Load(lib, "PQsetnonblocking", a.setnonblocking, missing) &&
            Load(lib, "PQsetNoticeProcessor", a.setNoticeProcessor, missing) &&
            Load(lib, "PQsendQuery", a.sendQuery, missing) &&
            Load(lib, "PQsendQueryParams", a.sendQueryParams, missing) && Load(lib, "PQflush", a.flush, missing) &&
            Load(lib, "PQconsumeInput", a.consumeInput, missing) && Load(lib, "PQisBusy", a.isBusy, missing) &&
            Load(lib, "PQgetResult", a.getResult, missing) && Load(lib, "PQresultStatus", a.resultStatus, missing) &&
            Load(lib, "PQresultErrorField", a.resultErrorField, missing) &&
            Load(lib, "PQresultErrorMessage", a.resultErrorMessage, missing) && Load(lib, "PQclear", a.clear, missing) &&
            Load(lib, "PQntuples", a.ntuples, missing) && Load(lib, "PQgetvalue", a.getvalue, missing) &&
            Load(lib, "PQgetlength", a.getlength, missing) && Load(lib, "PQcmdTuples", a.cmdTuples, missing);
  if (!ok) return Fail(Error("load libpq: missing " + missing));
  return &a;  // the library stays loaded for the life of the process
}

}  // namespace

Result<const Api*> Get() {
  static const Result<const Api*> api = Open();
  return api;
}

}  // namespace navri::store::pq
