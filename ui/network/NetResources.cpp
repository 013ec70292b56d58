/*
 * Members sit in a vector for their order and in a hash of case-folded names for lookup. Add fills
 * both together.
 */
#include "ui/network/NetResources.h"

#include "ui/network/NETRESOURCE.h"

namespace torvalen::ui {

NetResources::NetResources() = default;
NetResources::~NetResources() = default;

NETRESOURCE* NetResources::Item(int position) const {
    // Positions are 1-based: 0 or Count()+1 give null.
    if (position < 1 || position > Count()) return nullptr;
    return members_[static_cast<std::size_t>(position - 1)].get();
}

NETRESOURCE* NetResources::Item(const QString& key) const {
    return byKey_.value(keyOf(key), nullptr);
}

NETRESOURCE* NetResources::Add(std::unique_ptr<NETRESOURCE> node) {
    if (!node) return nullptr;
    const QString key = keyOf(node->RemoteName());
    // The rejected node is freed when `node` goes out of scope.
    if (byKey_.contains(key)) return nullptr;
    NETRESOURCE* added = node.get();
    members_.push_back(std::move(node));
    byKey_.insert(key, added);
    return added;
}

}  // namespace torvalen::ui
