#pragma once
// The whole HTTP layer in one include.
#include "http/cookie.h"
#include "http/file_server.h"
#include "http/headers.h"
#include "http/http_date.h"
#include "http/mime.h"
#include "http/multipart.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "http/server.h"
