// The replies of Xray's three control methods as raw bytes, parsed as gRPC parses them and
// then through the wrapper's decoding: no crash, and every tag reaches the client exactly
// as Xray sent it (a pinned location sends the tag back, so a changed tag would pin nothing).
//
// First byte: which method's reply (GetOutboundStatus, GetBalancerInfo,
// OverrideBalancerTarget); the rest is the reply.

#include "fuzz_support.h"
#include "xray_replies.h"

namespace {

void sameTag(const QString& decoded, const std::string& sent)
{
    if (decoded.toUtf8() != QByteArray(sent.data(), qsizetype(sent.size()))) {
        fuzz::fail("a tag changed on the way", decoded);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::initialise();
    if (size == 0) {
        return 0;
    }
    const int method = data[0] % 3;
    const void* reply = data + 1;
    const int length = int(size - 1);
    if (method == 0) {
        xray::core::app::observatory::command::GetOutboundStatusResponse response;
        if (!response.ParseFromArray(reply, length)) {
            return 0;
        }
        const QList<XrayOutboundStatus> statuses = outboundStatusesOf(response);
        if (statuses.size() != response.status().status_size()) {
            fuzz::fail("outbound states were lost or added");
        }
        for (int i = 0; i < response.status().status_size(); ++i) {
            sameTag(statuses[i].outboundTag, response.status().status(i).outbound_tag());
            if (statuses[i].delay != response.status().status(i).delay()) {
                fuzz::fail("a delay changed on the way");
            }
        }
    } else if (method == 1) {
        xray::app::router::command::GetBalancerInfoResponse response;
        if (!response.ParseFromArray(reply, length)) {
            return 0;
        }
        const XrayBalancerInfo info = balancerInfoOf(response);
        sameTag(info.overrideTarget, response.balancer().override().target());
        const auto& tags = response.balancer().principle_target().tag();
        if (info.principleTargetTags.size() != tags.size()) {
            fuzz::fail("preferred tags were lost or added");
        }
        for (int i = 0; i < tags.size(); ++i) {
            sameTag(info.principleTargetTags[i], tags[i]);
        }
    } else {
        // Ignored by the client, but parsed all the same: unknown fields must be skipped.
        xray::app::router::command::OverrideBalancerTargetResponse response;
        (void)response.ParseFromArray(reply, length);
    }
    return 0;
}
