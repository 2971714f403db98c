/*
 * Puts the attachment store behind HTTP: one path uploads, one downloads, and an admin path reads
 * the upload count and switches refusal on or off. Upload answers and download errors leave as
 * binary property lists, stored files as raw bytes, and admin answers in the admin protocol's
 * encoding. The handlers keep a reference to the store, which therefore has to live as long as
 * they can be called.
 */
#include <httplib.h>

#include "platform/plist/BinaryPlistWriter.h"
#include "tools/common/AdminProtocol.h"
#include "tools/hvx-directoryd/AttachmentStore.h"
#include "tools/hvx-directoryd/DirectoryHttpServer.h"

namespace hvx::directoryd {
namespace {

constexpr size_t kMaxOwnerBytes = 256;

// When the dictionary cannot be encoded, the status asked for is replaced by 500 and the body
// stays empty.
void sendAnswer(httplib::Response& response, int status, const hvx::ValueDictionary& answer) {
  response.status = status;
  hvx::PlistEncodeResult encoded = hvx::BinaryPlistWriter::encode(hvx::Value(answer));
  if (!encoded) {
    response.status = 500;
    return;
  }
  response.set_content(std::string(encoded.bytes->begin(), encoded.bytes->end()), "application/x-vexlo-plist");
}

}  // namespace

// The attachment store's paths (docs/formats.md, "Attachment store"). The store locks itself,
// so these run without the service's mutex.
void DirectoryHttpServer::routeAttachments() {
  // Without a store none of these paths is registered.
  if (!attachments_) return;
  AttachmentStore& store = *attachments_;
  http_->Put("/attachments", [this, &store](const httplib::Request& request, httplib::Response& response) {
    const std::string owner = request.get_header_value("X-Hvx-Topic");
    if (owner.empty() || owner.size() > kMaxOwnerBytes) {
      return sendAnswer(response, 400, hvx::ValueDictionary{{"error", "X-Hvx-Topic is missing or too long"}});
    }
    // The port is read when a request arrives, not when the route is set up, so the URL in the
    // answer carries the value port_ has by then.
    AttachmentStore::Upload upload = store.upload(owner, hvx::Data(request.body.begin(), request.body.end()),
                                                  "http://127.0.0.1:" + std::to_string(port_));
    sendAnswer(response, upload.httpStatus, upload.answer);
  });
  // The pattern lets only lower-case hexadecimal digits through, so a slash or dot never reaches
  // the store. It does not check the length: "abc" matches here, and download then turns it into a
  // 404.
  http_->Get(R"(/attachments/([0-9a-f]+))", [&store](const httplib::Request& request, httplib::Response& response) {
    std::optional<hvx::Data> bytes = store.download(request.matches[1]);
    if (!bytes) return sendAnswer(response, 404, hvx::ValueDictionary{{"error", "no such attachment"}});
    response.set_content(std::string(bytes->begin(), bytes->end()), "application/octet-stream");
  });
  http_->Post("/admin/attachments", [this, &store](const httplib::Request& request, httplib::Response& response) {
    using hvx::tools::AdminProtocol;
    hvx::ValueDictionary answer;
    int status = 200;
    std::string error;
    std::optional<hvx::ValueDictionary> body;
    // The token is checked first, so a caller without it gets 401 and its body is never decoded.
    if (!AdminProtocol::authorized(request.get_header_value("Authorization"), adminToken_)) {
      status = 401;
      answer.set("error", "the admin token is missing or wrong");
    } else if (!(body = AdminProtocol::decode(request.body, &error))) {
      status = 400;
      answer.set("error", error);
    } else {
      // The key is optional: a body without it changes nothing and just reads the count.
      if (const hvx::Value* refuse = body->find("refuse-uploads")) {
        if (!refuse->boolValue()) {
          status = 400;
          answer.set("error", "refuse-uploads is not a boolean");
        } else {
          store.setRefusingUploads(*refuse->boolValue());
        }
      }
      if (status == 200) answer.set("uploads", static_cast<int64_t>(store.uploadCount()));
    }
    response.status = status;
    response.set_content(AdminProtocol::encode(answer), AdminProtocol::kContentType);
  });
}

}  // namespace hvx::directoryd
