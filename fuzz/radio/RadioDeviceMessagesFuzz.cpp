// Feeds arbitrary bytes, as a device connected to hvx-radiod could send them, through the
// reader the simulator uses for devices (it takes no descriptors). The first byte picks the read
// size, so frames split across reads are covered. A message that decodes must travel again
// unchanged; a refusal must say why.
#include <algorithm>
#include <cstdlib>

#include "platform/radio/wire/RadioMessageReader.h"
#include "platform/radio/wire/RadioMessages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace platform::radio;
  if (size == 0) return 0;
  const size_t chunk = 1 + data[0] % 64;
  ++data;
  --size;
  RadioMessageReader reader(/*acceptsDescriptors=*/false);
  for (size_t at = 0; at < size; at += chunk) {
    reader.append(std::span<const uint8_t>(data + at, std::min(chunk, size - at)));
    for (;;) {
      RadioMessage message;
      hvx::UniqueFd descriptor;
      std::string error;
      const RadioMessageReader::Status status = reader.next(message, descriptor, &error);
      if (status == RadioMessageReader::Status::needMore) break;
      if (status == RadioMessageReader::Status::malformed) {
        if (error.empty()) std::abort();
        return 0;  // the simulator closes the connection here
      }
      if (status == RadioMessageReader::Status::undecodable) {
        if (error.empty()) std::abort();
        continue;  // answered with an error; the stream is read on
      }
      if (descriptor.valid() || radioMessageCarriesDescriptor(message)) std::abort();  // none can come
      const hvx::ValueDictionary again = encodeRadioMessage(message);
      std::optional<RadioMessage> reread = decodeRadioMessage(again);
      if (!reread || reread->index() != message.index() || !(encodeRadioMessage(*reread) == again)) std::abort();
      std::optional<hvx::Data> frame = encodeRadioFrame(message);
      if (!frame) continue;  // a rewrite longer than a frame may be
      RadioMessageReader check(false);
      check.append(*frame);
      RadioMessage checked;
      hvx::UniqueFd none;
      if (check.next(checked, none) != RadioMessageReader::Status::message ||
          !(encodeRadioMessage(checked) == again)) {
        std::abort();
      }
    }
  }
  return 0;
}
