// Connect bodies. The first byte picks the part:
//  even: a streamed body cut into pieces at the sizes the next bytes give; the envelopes are the
//        same as when the body arrives whole, and framing them again gives back the bytes read;
//  odd:  an error body of a non-200 answer and an end-of-stream frame; the code is one of the
//        protocol's, and the answer's headers come first in the metadata.

#include "fuzz_support.h"

#include "gen/connect/connect_protocol.h"

#include <vector>

using namespace qavi;
using namespace qavi::connect;

namespace {

std::vector<Envelope> readAll(EnvelopeReader &reader)
{
    std::vector<Envelope> envelopes;
    while (auto envelope = reader.next())
        envelopes.push_back(std::move(*envelope));
    return envelopes;
}

bool validCode(ConnectCode code)
{
    return int(code) >= 1 && int(code) <= 16;
}

} // namespace

std::vector<QByteArray> qaviFuzzSeeds()
{
    const QByteArray stream = encodeEnvelope("\x08\x01") + encodeEnvelope(QByteArray(70000, 'p')) +
                              encodeEnvelope("{\"error\":{\"code\":\"unavailable\",\"message\":\"later\"}}",
                                             Envelope::kEndStream);
    return {
        QByteArray(1, '\0') + QByteArray("\x03\x01\x05") + stream,
        QByteArray(1, '\0') + QByteArray(1, '\0') + encodeEnvelope({}) + encodeEnvelope("{}", Envelope::kEndStream),
        QByteArray(1, '\1') + QByteArray("\x01\xf7") + "{\"code\":\"not_found\",\"message\":\"no such track\"}",
        QByteArray(1, '\1') + QByteArray("\x01\x93") +
            "{\"error\":{\"code\":\"permission_denied\",\"message\":\"m\",\"details\":[]},"
            "\"metadata\":{\"x-trace\":[\"a\",\"b\"]}}",
    };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const QByteArray input = fuzz::bytesOf(data + 1, size - 1);
    if (data[0] % 2 == 0) {
        // The piece sizes first (1 to 8 of them), then the body.
        const qsizetype pieceCount = input.isEmpty() ? 0 : 1 + quint8(input[0]) % 8;
        if (input.size() < 1 + pieceCount)
            return 0;
        const QByteArray sizes = input.mid(1, pieceCount);
        const QByteArray body = input.mid(1 + pieceCount);

        EnvelopeReader whole;
        whole.append(body);
        const std::vector<Envelope> expected = readAll(whole);

        EnvelopeReader pieces;
        std::vector<Envelope> got;
        qsizetype offset = 0;
        for (qsizetype i = 0; offset < body.size(); ++i) {
            const qsizetype length = std::min<qsizetype>(body.size() - offset, 1 + quint8(sizes[i % pieceCount]));
            pieces.append(QByteArrayView(body).sliced(offset, length));
            offset += length;
            for (Envelope &envelope : readAll(pieces))
                got.push_back(std::move(envelope));
        }
        fuzz::check(got.size() == expected.size(), "pieces give other envelopes");
        QByteArray framed;
        for (size_t i = 0; i < got.size(); ++i) {
            fuzz::check(got[i].flags == expected[i].flags && got[i].payload == expected[i].payload,
                        "pieces give other envelopes");
            framed += encodeEnvelope(got[i].payload, got[i].flags);
        }
        fuzz::check(whole.pendingBytes() == pieces.pendingBytes(), "pending bytes differ");
        fuzz::check(framed == body.first(body.size() - whole.pendingBytes()), "framing again differs");
    } else {
        if (input.size() < 2)
            return 0;
        const int status = 100 + (quint8(input[0]) << 8 | quint8(input[1])) % 500;
        const QByteArrayView body = QByteArrayView(input).sliced(2);
        const ConnectError::Metadata headers{{"x-answer", "1"}};
        const ConnectError error = errorForHttpStatus(status, body, headers);
        fuzz::check(validCode(error.code()), "error body gives a code outside the protocol");
        fuzz::check(!error.metadata().isEmpty() && error.metadata().first() == headers.first(),
                    "answer headers lost");
        if (const auto end = endOfStreamError(body, headers)) {
            fuzz::check(validCode(end->code()), "end-of-stream gives a code outside the protocol");
            fuzz::check(!end->metadata().isEmpty() && end->metadata().first() == headers.first(),
                        "answer headers lost at the end of the stream");
        }
    }
    return 0;
}
