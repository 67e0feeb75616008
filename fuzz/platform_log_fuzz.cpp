// The platform's own log file of any bytes, in whichever encoding it chose:
// what we read back is well-formed UTF-8 with LF line breaks, ready to go
// into an answer.
#include "core/onec_cli.h"
#include "fuzz_support.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(fuzz::as_text(data, size));
  const auto path = fuzz::write_file(fuzz::scratch() / "designer.log", bytes);
  const std::string text = core::onec::read_log(path);
  fuzz::check(text == core::onec::decode_log(bytes), "reading the file and decoding its bytes differ");
  fuzz::check(util::is_valid_utf8(text), "the log reads back as ill-formed UTF-8");
  fuzz::check(text.find('\r') == std::string::npos, "a CR survived in the log text");
  return 0;
}
