/*
 * Keeps the pairs in a linked list, which fixes the iteration order, and a hash from each key to
 * its list node, which makes look-up fast. Both change together in insertion, removal and
 * clearing. The scheme rests on list iterators staying valid while other nodes come and go.
 */
#pragma once

#include <QHash>
#include <QString>

#include <list>
#include <utility>

namespace qavi {

// A map from texts to values that iterates in insertion order; assigning to an existing key keeps
// its place. Look-up and removal are constant time.
template<typename V>
class OrderedMap {
public:
    using Item = std::pair<QString, V>;
    using const_iterator = typename std::list<Item>::const_iterator;

    OrderedMap() = default;
    // The other map's hash holds iterators into its own list, so only the items are copied and the
    // hash is built anew.
    OrderedMap(const OrderedMap &other) : m_items(other.m_items) { reindex(); }
    OrderedMap &operator=(const OrderedMap &other)
    {
        if (this != &other) {
            m_items = other.m_items;
            reindex();
        }
        return *this;
    }
    // A moved std::list keeps its nodes, so the iterators in the moved hash still point at the
    // right items and no reindex is needed.
    OrderedMap(OrderedMap &&) noexcept = default;
    OrderedMap &operator=(OrderedMap &&) noexcept = default;

    const V *find(const QString &key) const
    {
        const auto it = m_index.constFind(key);
        return it == m_index.cend() ? nullptr : &(*it)->second;
    }
    V *find(const QString &key)
    {
        const auto it = m_index.find(key);
        return it == m_index.end() ? nullptr : &(*it)->second;
    }
    bool contains(const QString &key) const { return m_index.contains(key); }

    void insertOrAssign(const QString &key, V value)
    {
        if (V *existing = find(key)) {
            *existing = std::move(value);
            return;
        }
        m_items.emplace_back(key, std::move(value));
        m_index.insert(key, std::prev(m_items.end()));
    }

    // True when the key was present.
    bool erase(const QString &key)
    {
        const auto it = m_index.find(key);
        if (it == m_index.end())
            return false;
        // The node goes first because its iterator is read from the hash slot, which the next line
        // destroys.
        m_items.erase(*it);
        m_index.erase(it);
        return true;
    }

    void clear()
    {
        m_items.clear();
        m_index.clear();
    }

    qsizetype size() const { return qsizetype(m_items.size()); }
    bool isEmpty() const { return m_items.empty(); }
    const_iterator begin() const { return m_items.cbegin(); }
    const_iterator end() const { return m_items.cend(); }

    QList<QString> keys() const
    {
        QList<QString> out;
        out.reserve(size());
        for (const auto &item : m_items)
            out << item.first;
        return out;
    }

private:
    void reindex()
    {
        m_index.clear();
        for (auto it = m_items.begin(); it != m_items.end(); ++it)
            m_index.insert(it->first, it);
    }

    std::list<Item> m_items;
    QHash<QString, typename std::list<Item>::iterator> m_index;
};

} // namespace qavi
