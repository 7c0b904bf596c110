#pragma once
// The download of the hub's software package: one background task at a time, resumed from its
// partial file with a Range request, retried with growing waits, checked by SHA-256 and only
// then moved to its final name in the working directory. The status record lives under one
// mutex and is written to cache/ota-download.json on every change, so a restart still shows it
// (a stored "running" reads back "paused").
#include <cstdint>
#include <string>

#include "admin/later_text.h"
#include "util/error.h"
#include "util/json.h"

namespace zb::admin::hub {

struct otaDownloadStatus {
  std::string State;  // idle, running, paused, done, error
  std::string Filename;
  int64_t Received = 0;
  int64_t Total = 0;
  int Percent = 0;
  int64_t SpeedBPS = 0;
  LaterText Error;  // the texts are shown in the reader's language
  int64_t UpdatedAt = 0;
  LaterText NoRangeNotice;
};

// The record with its texts in the locale of the request being served.
Json to_json(const otaDownloadStatus& s);

// Found a stored complete copy of the offered package (answered 409).
struct otaPackageExistsError {
  std::string Filename, Version;
  std::string text() const;  // in the locale of the request being served
};

struct otaStartError {
  std::string message;
  std::optional<otaPackageExistsError> exists;
};

std::optional<otaStartError> StartOTADownload(bool debug, bool overwrite);
void CancelOTADownload();
void DismissOTADownloadStatus();
otaDownloadStatus otaStatusSnapshot();

}  // namespace zb::admin::hub
