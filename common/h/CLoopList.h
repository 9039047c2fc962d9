#pragma once
// Intrusive circular doubly linked list with a sentinel head. The elements are
// the nodes themselves (a node is a T plus two links), so moving an element
// between lists never allocates.
#include <utility>

template <typename T>
class CLoopList;

template <typename T>
class CLoopListNode : public T {
public:
    template <typename... Args>
    explicit CLoopListNode(Args&&... args)
        : T(std::forward<Args>(args)...)
    {
    }
    CLoopListNode(const CLoopListNode&) = delete;
    CLoopListNode& operator=(const CLoopListNode&) = delete;

    CLoopListNode* Prev() const { return m_prev; }
    CLoopListNode* Next() const { return m_next; }
    // True while the node is linked into some list.
    bool IsLinked() const { return m_next != nullptr; }

private:
    friend class CLoopList<T>;
    CLoopListNode* m_prev = nullptr;
    CLoopListNode* m_next = nullptr;
};

template <typename T>
class CLoopList {
public:
    typedef CLoopListNode<T> Node;

    CLoopList()
        : m_head(new Node())
    {
        m_head->m_prev = m_head;
        m_head->m_next = m_head;
        m_first = m_last = m_current = m_head;
    }
    CLoopList(const CLoopList&) = delete;
    CLoopList& operator=(const CLoopList&) = delete;

    virtual ~CLoopList()
    {
        CLoopList::ClearList();
        delete m_head;
    }

    // Removes and deletes every element.
    virtual void ClearList()
    {
        Node* n = m_head->m_next;
        while (n != m_head) {
            Node* next = n->m_next;
            n->m_prev = n->m_next = nullptr;
            delete n;
            n = next;
        }
        m_head->m_prev = m_head->m_next = m_head;
        m_first = m_last = m_current = m_head;
        m_count = 0;
    }

    // Links node behind after (null: behind the last element).
    Node* AppendNode(Node* node, Node* after = nullptr)
    {
        if (!node)
            return nullptr;
        if (!after)
            after = m_head->m_prev;
        link(node, after, after->m_next);
        return node;
    }

    // Links node in front of before (null: in front of the first element).
    Node* PreAppendNode(Node* node, Node* before = nullptr)
    {
        if (!node)
            return nullptr;
        if (!before)
            before = m_head->m_next;
        link(node, before->m_prev, before);
        return node;
    }

    // Unlinks node (null: the node at the cursor) without deleting it. A cursor
    // on node moves to the next element, or to the previous one for the last.
    Node* DetachNode(Node* node = nullptr)
    {
        if (!node)
            node = m_current;
        if (node == m_head || !node->m_next)
            return nullptr;
        Node* follow = nextPosition(node);
        if (m_current == node)
            m_current = follow;
        node->m_prev->m_next = node->m_next;
        node->m_next->m_prev = node->m_prev;
        node->m_prev = node->m_next = nullptr;
        --m_count;
        updateEnds();
        return node;
    }

    // Unlinks and deletes node (null: the node at the cursor); returns the
    // position that follows it. On the head nothing happens and the head is returned.
    Node* RemoveNode(Node* node = nullptr)
    {
        if (!node)
            node = m_current;
        if (node == m_head || !node->m_next)
            return m_head;
        const bool onCursor = (m_current == node);
        Node* follow = nextPosition(node);
        DetachNode(node);
        delete node;
        return onCursor ? m_current : follow;
    }

    void MoveBegin() { m_current = m_first; }
    void MoveNext() { m_current = m_current->m_next; }
    bool NotHead() const { return m_current != m_head; }
    T* CurrentData() const { return m_current; }
    Node* Current() const { return m_current; }
    Node* Begin() const { return m_first; }
    Node* Last() const { return m_last; }
    Node* Head() const { return m_head; }
    int ListCount() const { return m_count; }

private:
    // Where the cursor goes when node leaves: its next, or its previous when it is last.
    Node* nextPosition(Node* node) const { return node->m_next != m_head ? node->m_next : node->m_prev; }

    void link(Node* node, Node* prev, Node* next)
    {
        node->m_prev = prev;
        node->m_next = next;
        prev->m_next = node;
        next->m_prev = node;
        ++m_count;
        updateEnds();
    }

    void updateEnds()
    {
        m_first = m_head->m_next;
        m_last = m_head->m_prev;
    }

    Node* m_head;
    Node* m_first;
    Node* m_last;
    Node* m_current;
    int m_count = 0;
};
