// What an ICU error code means to the readers of the office formats.
#ifndef SARVO_OFFICE_PARSE_OLE2_ICUSTATUS_H_
#define SARVO_OFFICE_PARSE_OLE2_ICUSTATUS_H_

#include <unicode/utypes.h>

#include <new>

namespace sarvo::ole2 {

// ICU reports memory that ran out as an error code of its own: that is no text the document
// lacks but a memory fault of the read, thrown as std::bad_alloc like any allocation that fails.
inline void ThrowIfOutOfMemory(UErrorCode status) {
  if (status == U_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
}

}  // namespace sarvo::ole2

#endif  // SARVO_OFFICE_PARSE_OLE2_ICUSTATUS_H_
