/*
 * Turns large byte pieces into sealed files and keeps the status document's file while the same
 * bytes object is passed.
 */
#include "servers/SharedPieces.h"

namespace torvalen::servers {

std::shared_ptr<const platform::SealedFile> SharedPieces::fileOf(const QByteArray& bytes) {
    if (bytes.size() < kMinFileBytes) return nullptr;
    return platform::SealedFile::create(bytes);
}

std::shared_ptr<const platform::SealedFile> SharedPieces::documentFile(const QByteArray& doc) {
    // A null document is never treated as the cached one.
    if (!doc.isSharedWith(document_) || doc.isNull()) {
        document_ = doc;
        documentFile_ = doc.size() <= kMaxDocumentFileBytes ? fileOf(doc) : nullptr;
    }
    return documentFile_;
}

}  // namespace torvalen::servers
