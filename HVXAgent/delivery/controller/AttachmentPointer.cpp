/*
 * Packs an upload result or a failed attachment into a dictionary, leaving out the keys whose
 * values are absent. Inputs with nothing set give an empty dictionary, not an error.
 */
#include "HVXAgent/delivery/controller/AttachmentPointer.h"

namespace hvx::delivery {

hvx::ValueDictionary attachmentPointerDictionary(const QLTransferUploadResult& upload) {
  hvx::ValueDictionary pointer;
  if (upload.owner) pointer.set("xbls-owner", *upload.owner);
  if (upload.url) pointer.set("xbls-url", *upload.url);
  if (upload.signatureHex) pointer.set("xbls-signature-hex", *upload.signatureHex);
  return pointer;
}

hvx::ValueDictionary attachmentFailureReport(const std::optional<std::string>& url, const std::optional<HVXError>& error,
                                             std::optional<int64_t> fileSize) {
  hvx::ValueDictionary report;
  if (url) report.set("url", *url);
  // Domain and code come from the same error, so a report has both or neither.
  if (error) {
    report.set("eD", error->domain());
    report.set("eC", error->code());
  }
  if (fileSize) report.set("fS", *fileSize);
  return report;
}

}  // namespace hvx::delivery
