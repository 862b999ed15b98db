// A file written whole or not at all: the output data sets and the JSON file of a run.
#pragma once

#include <string>
#include <string_view>

namespace qrv {

// Until commit() the bytes go to an unnamed file in the target's directory (or, where the file
// system has none, to a new file of an unpredictable name created exclusively), so nothing
// planted beforehand can redirect them and a killed process leaves nothing behind; commit()
// syncs the file and puts it in place of the target in one rename, keeping the permissions of
// a file it replaces. A target that exists and is a character device or a FIFO (or a link to
// one) is written in place and never replaced; a block device is refused. The first failure is
// kept: later writes are dropped.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();  // discards an uncommitted file

  bool create(const std::string& target);
  bool write(std::string_view bytes);
  // Syncs and puts the file in place of the target; false when anything failed.
  bool commit();
  void discard();
  bool active() const { return fd_ >= 0; }
  bool failed() const { return error_ != 0; }
  // The reason for the first failure: the operating system's, or why the target was refused.
  std::string reason() const;

 private:
  void fail(int error);
  void refuse(const char* why);
  bool nameTemporary();
  void dropTemporaryName();
  int fd_ = -1;
  bool inPlace_ = false;
  std::string target_;
  std::string tempName_;  // the temporary's name, once it has one
  int tempSlot_ = -1;     // its place among the run's temporaries
  int error_ = 0;
  const char* refusal_ = nullptr;  // the reason of a refused target
};

}  // namespace qrv
