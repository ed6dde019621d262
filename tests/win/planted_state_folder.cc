// The daemon's start over a state folder that an ordinary user made first,
// as the daemon runs it: the folder is moved aside, kept, a new one made,
// and that is said in the log and as a warning in the Application event
// log. Wine keeps no security descriptors, so no folder can be planted
// with another owner here: the judge's answer is the test's, "refused" for
// a folder that holds the file "planted" (the new folder is judged by the
// system's own judge). planted_state_folder.sh plants and reads the result.
//   vyr_planted_state_folder.exe STATE_FOLDER LOG_FILE
#include <string>

#include "platform/file.h"
#include "platform/service_folder.h"
#include "platform/stop_record.h"
#include "service/daemon_record.h"
#include "service/log.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string state = argv[1];
  vyr::LogConfigure(argv[2], 1024);
  vyr::LogOpen();
  vyr::TrustJudge judge = [&](const std::string& path, vyr::ObjectRole role, bool* missing) {
    if (path == state && vyr::FileExists(vyr::PathInFolder(state, "planted"))) {
      *missing = false;
      return vyr::TrustJudgement{vyr::TrustVerdict::kRefused,
                                 "is owned by another account (S-1-5-21-1-2-3-1001)"};
    }
    return vyr::JudgeObjectAt(path, role, missing);
  };
  const vyr::TParamRec settings;
  {
    vyr::DaemonRecord record(settings, state, state, judge);
    record.Started();
  }
  vyr::LogFlush(5000);
  return vyr::LogShutdown(5000) ? 0 : 1;
}
