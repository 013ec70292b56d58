#pragma once

#include <QByteArray>
#include <memory>

#include "platform/SealedFile.h"

namespace torvalen::servers {

// Large pieces of responses as sealed files, which plain connections are sent with sendfile:
// the system then copies a piece sent to many clients neither per client nor into each
// connection's buffer. Small pieces stay bytes, which go out with the head in one call.
//
// The status document is made a file once per document and shared by the status page and the
// XML port, which serve the same bytes. The poll cycle keeps the document as bytes as well, so
// its file is a second copy: a document larger than kMaxDocumentFileBytes, whose copy would
// cost more memory than the copying it saves is worth, stays bytes.
class SharedPieces {
public:
    // Pieces smaller than this stay bytes.
    static constexpr qsizetype kMinFileBytes = 32 * 1024;
    static constexpr qsizetype kMaxDocumentFileBytes = 1024 * 1024;

    // A sealed file holding `bytes`; null when they are small or no file can be made (the
    // bytes are then sent as they are).
    static std::shared_ptr<const platform::SealedFile> fileOf(const QByteArray& bytes);

    // The file of the status document `doc`: the same file while `doc` is the same bytes (the
    // same object) it was made from; null as for fileOf, and for a document larger than
    // kMaxDocumentFileBytes.
    std::shared_ptr<const platform::SealedFile> documentFile(const QByteArray& doc);

private:
    QByteArray document_;
    std::shared_ptr<const platform::SealedFile> documentFile_;
};

}  // namespace torvalen::servers
