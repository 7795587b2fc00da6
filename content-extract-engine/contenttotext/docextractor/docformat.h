// The table of delegated formats and their queues, shared by the document server and the
// worker functions of this package.
#ifndef SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_DOCEXTRACTOR_DOCFORMAT_H_
#define SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_DOCEXTRACTOR_DOCFORMAT_H_

#include <string>
#include <string_view>

#include "content-extract-engine/contenttotext/docextractor/delegation.h"
#include "content-extract-engine/contenttotext/docextractor/docqueue.h"

namespace sarvo::docextractor::detail {

struct FormatInfo {
  DelegatedFormat format;
  const char* task;   // the worker's task name
  const char* upper;  // the format's word in queue and worker messages ("PDF")
  const char* lower;  // the format's word in the extraction start line ("pdf")
  // The word that the queueing messages use: PPTX leaves out "(buffer)" there.
  const char* queue_word;
};

const FormatInfo& Info(DelegatedFormat format);
// The format whose task name is exactly `task`, or nullptr.
const FormatInfo* FindByTask(std::string_view task);

// The format's queue, or nullptr while it does not exist. Queues live until the process
// ends.
DocumentQueue* Queue(DelegatedFormat format);
// Creates the format's queue unless it exists; returns it and whether it was created.
// REQUIRES: called from one thread (Init).
DocumentQueue* CreateQueue(DelegatedFormat format, bool* created);

}  // namespace sarvo::docextractor::detail

#endif  // SARVO_CONTENT_EXTRACT_ENGINE_CONTENTTOTEXT_DOCEXTRACTOR_DOCFORMAT_H_
