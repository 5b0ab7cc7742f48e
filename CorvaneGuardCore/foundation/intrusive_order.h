#pragma once
// Items kept in an order, oldest first, through links they carry themselves: appending,
// removing and moving to the newest end take no allocation and no search. The items must not
// move while they are in the order (nodes of a std::unordered_map, or objects held by pointer).

namespace cg {

template <typename T>
struct OrderLinks {
    T* older = nullptr;
    T* newer = nullptr;
};

// LinksOf: a function object that gives an item's links for this order.
template <typename T, typename LinksOf>
struct IntrusiveOrder {
    T* oldest = nullptr;
    T* newest = nullptr;

    void append(T& item) {
        OrderLinks<T>& links = LinksOf{}(item);
        links.older = newest;
        links.newer = nullptr;
        (newest ? LinksOf{}(*newest).newer : oldest) = &item;
        newest = &item;
    }

    void remove(T& item) {
        OrderLinks<T>& links = LinksOf{}(item);
        (links.older ? LinksOf{}(*links.older).newer : oldest) = links.newer;
        (links.newer ? LinksOf{}(*links.newer).older : newest) = links.older;
        links = {};
    }

    void moveToNewest(T& item) {
        if (newest == &item) return;
        remove(item);
        append(item);
    }
};

}  // namespace cg
