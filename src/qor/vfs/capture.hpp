#pragma once
// What host capture gives the snapshot: a way to read one host node's bytes later, on demand.
//
// The snapshot never holds a whole file: it opens a stream, pipes it into the blob store piece by
// piece, and compares the stamps taken around the read with the stamp taken at capture time.

#include <expected>
#include <memory>
#include <string>

#include "qor/vfs/blob_store.hpp"
#include "qor/vfs/node.hpp"

namespace qor::vfs {

// The bytes of one host node being read: a file's content, or a symbolic link's target text.
// Errors are the host I/O error's display text.
class CaptureStream : public ByteSource {
 public:
  // The stamp of the node observed when it was opened, before the first byte was read.
  virtual const FileStamp& stamp_before() const = 0;
  // Stamps the node again; called once all bytes were read.
  virtual std::expected<FileStamp, std::string> stamp_after() = 0;
};

// Knows one host node and opens it for reading. Implemented by host capture over the real
// workspace; shared by every snapshot node that refers to that host node.
class ContentCapturer {
 public:
  virtual ~ContentCapturer() = default;
  // Opens the node beneath the workspace without following links and stamps it. `expected` is
  // the stamp taken at capture time; comparing it is the snapshot's job, but an implementation
  // may refuse early with an I/O error when it already sees a difference.
  virtual std::expected<std::unique_ptr<CaptureStream>, std::string> open(
      const FileStamp& expected) = 0;
};

using SharedCapturer = std::shared_ptr<ContentCapturer>;

}  // namespace qor::vfs
