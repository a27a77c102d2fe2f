// Requests to the eSCL resources under /eSCL/. Nothing of a URL ever names a file: a path is
// compared with the resource names and a job's UUID looked up in the job table, nothing else.
#pragma once

#include "escl_service.h"
#include "http_server.h"

namespace kvarn::escl {

HttpResponse route(EsclService& service, const HttpRequest& request);

}  // namespace kvarn::escl
