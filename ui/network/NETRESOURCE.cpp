/*
 * Builds and fills the nodes of the lazily read network tree. `enumerate` opens a provider
 * enumeration for one record and reads it in batches until a batch adds nothing. `adoptChildren`
 * turns the listing's records into child nodes on the same provider, and `Children()` runs both on
 * its first read. A node counts as loaded only after a complete listing, so a failed or cut-off
 * enumeration is asked again on the next read.
 */
#include "ui/network/NETRESOURCE.h"

namespace torvalen::ui {

namespace {

// Bounds one enumeration: a provider that never says it is done is cut off here.
constexpr int kMaxBatches = 100000 / NETRESOURCE::kBatch;

}  // namespace

NETRESOURCE::NETRESOURCE(platform::NetworkProvider& provider)
    : provider_(provider), children_(std::make_unique<NetResources>()) {}

NETRESOURCE::~NETRESOURCE() = default;

QString NETRESOURCE::ShortName() const {
    const QString& name = record_.remoteName;
    // Without a backslash, lastIndexOf gives -1 and mid(0) keeps the whole name; "\\srv\share"
    // gives "share".
    return name.mid(name.lastIndexOf(QLatin1Char('\\')) + 1);
}

QString NETRESOURCE::typeName(quint32 displayType) {
    static const char* const names[] = {"Generic",    "Domain",    "Server",  "Share",
                                        "File",       "Group",     "Network", "Root",
                                        "AdminShare", "Directory", "Tree",    "NDSContainer"};
    if (displayType >= std::size(names)) return QString();
    return QString::fromLatin1(names[displayType]);
}

NETRESOURCE::Listing NETRESOURCE::enumerate(platform::NetworkProvider& provider,
                                            const Record& container) {
    Listing listing;
    std::unique_ptr<platform::NetworkEnumeration> handle;
    listing.error = provider.open(container, &handle);
    if (listing.error != platform::NetError::None) return listing;
    // An open that reports success but hands back no handle counts as Other, with `opened` left
    // false.
    if (!handle) {
        listing.error = platform::NetError::Other;
        return listing;
    }
    listing.opened = true;
    for (int batch = 0; batch < kMaxBatches; ++batch) {
        const qsizetype before = listing.records.size();
        listing.error = handle->next(kBatch, &listing.records);
        if (listing.error != platform::NetError::None) return listing;
        // An empty batch marks the end. If the loop runs out first, `complete` stays false and
        // `error` stays None.
        if (listing.records.size() == before) {
            listing.complete = true;
            break;
        }
    }
    return listing;
}

void NETRESOURCE::adoptChildren(const Listing& listing) {
    children_ = std::make_unique<NetResources>();
    for (const Record& r : listing.records) {
        auto child = std::make_unique<NETRESOURCE>(provider_);
        child->SetRecord(r);
        children_->Add(std::move(child));
    }
    // An incomplete listing still shows its records, but the next Children() enumerates again.
    loaded_ = listing.complete;
}

void NETRESOURCE::forgetChildren() {
    children_ = std::make_unique<NetResources>();
    loaded_ = false;
}

NetResources& NETRESOURCE::Children() {
    if (!loaded_) adoptChildren(enumerate(provider_, record_));
    return *children_;
}

}  // namespace torvalen::ui
