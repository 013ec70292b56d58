#pragma once

#include <QHash>
#include <QString>
#include <memory>
#include <vector>

namespace torvalen::ui {

class NETRESOURCE;

// The children of one node of the network tree: a collection of nodes in the order of
// insertion, keyed by their remote names without regard to letter case. It owns its members.
class NetResources {
public:
    NetResources();
    ~NetResources();
    NetResources(const NetResources&) = delete;
    NetResources& operator=(const NetResources&) = delete;

    int Count() const { return static_cast<int>(members_.size()); }
    // The member at 1-based `position`, or null.
    NETRESOURCE* Item(int position) const;
    // The member whose remote name is `key` (any letter case), or null.
    NETRESOURCE* Item(const QString& key) const;

    // Appends `node` under its remote name and returns it. A node whose key is already taken is
    // dropped (the first of two equal names stays) and null is returned.
    NETRESOURCE* Add(std::unique_ptr<NETRESOURCE> node);

    // Walking the members in insertion order.
    class const_iterator {
    public:
        using Base = std::vector<std::unique_ptr<NETRESOURCE>>::const_iterator;
        explicit const_iterator(Base it) : it_(it) {}
        NETRESOURCE* operator*() const { return it_->get(); }
        const_iterator& operator++() {
            ++it_;
            return *this;
        }
        bool operator==(const const_iterator&) const = default;

    private:
        Base it_;
    };
    const_iterator begin() const { return const_iterator(members_.begin()); }
    const_iterator end() const { return const_iterator(members_.end()); }

    static QString keyOf(const QString& remoteName) { return remoteName.toCaseFolded(); }

private:
    std::vector<std::unique_ptr<NETRESOURCE>> members_;
    QHash<QString, NETRESOURCE*> byKey_;
};

}  // namespace torvalen::ui
