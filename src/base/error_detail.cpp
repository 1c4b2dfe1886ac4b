/*
 * Holds one detail string per thread, so none of these functions needs a lock.
 */
#include "base/error_detail.h"

#include <utility>

namespace {
thread_local std::string t_detail;
}  // namespace

void SetErrorDetail(std::string text) {
  t_detail = std::move(text);
}

void SetErrorDetailIfEmpty(std::string text) {
  if (t_detail.empty()) t_detail = std::move(text);
}

std::string TakeErrorDetail() {
  std::string out;
  out.swap(t_detail);
  return out;
}

// A later set, take or clear changes the string this reference names.
const std::string& PeekErrorDetail() {
  return t_detail;
}

void ClearErrorDetail() {
  t_detail.clear();
}
