#ifndef MIRELO_LIST_H
#define MIRELO_LIST_H

// Singly linked list of items (in the service always pointers). The list owns
// its nodes only: removing an item or destroying the list never frees what the
// item points to. Not thread-safe; shared lists are guarded by a CMutex.
template <typename T>
class List {
public:
    List() = default;
    ~List()
    {
        while (m_head) {
            Node *next = m_head->next;
            delete m_head;
            m_head = next;
        }
    }

    List(const List &) = delete;
    List &operator=(const List &) = delete;

    int length() const
    {
        int n = 0;
        for (const Node *p = m_head; p; p = p->next) ++n;
        return n;
    }

    // The item at a 0-based position; outside 0..length-1 a value-initialised
    // item (a null pointer for pointer lists).
    T at(int index) const
    {
        if (index < 0) return T();
        const Node *p = m_head;
        for (int i = 0; p && i < index; ++i) p = p->next;
        return p ? p->item : T();
    }

    // index 0 puts the item first, -1 (or any negative) appends it; a positive
    // index puts it at that position, or last when the list is shorter.
    void insert(int index, const T &item)
    {
        Node *node = new Node{item, nullptr};
        if (!m_head || index == 0) {
            node->next = m_head;
            m_head = node;
            return;
        }
        Node *prev = m_head;
        if (index < 0) {
            while (prev->next) prev = prev->next;
        } else {
            for (int i = 1; prev->next && i < index; ++i) prev = prev->next;
        }
        node->next = prev->next;
        prev->next = node;
    }

    // Unlinks and frees the node at a position; no such position: no change.
    void remove(int index)
    {
        if (index < 0) return;
        Node *prev = nullptr;
        Node *cur = m_head;
        for (int i = 0; cur && i < index; ++i) {
            prev = cur;
            cur = cur->next;
        }
        if (!cur) return;
        if (prev)
            prev->next = cur->next;
        else
            m_head = cur->next;
        delete cur;
    }

private:
    struct Node {
        T item;
        Node *next;
    };
    Node *m_head = nullptr;
};

#endif
