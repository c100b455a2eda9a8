#pragma once

#include <cstddef>

// The rows of a static table, handed out with the count the table itself has: adding a
// row needs no count kept beside it.
template <class Row>
class RowView
{
public:
    template <std::size_t N>
    explicit constexpr RowView(const Row (&rows)[N]) : m_rows(rows), m_count(N)
    {
    }
    constexpr RowView(const Row* rows, std::size_t count) : m_rows(rows), m_count(count) {}

    constexpr const Row* begin() const { return m_rows; }
    constexpr const Row* end() const { return m_rows + m_count; }
    constexpr std::size_t size() const { return m_count; }
    constexpr const Row& operator[](std::size_t index) const { return m_rows[index]; }

private:
    const Row* m_rows;
    std::size_t m_count;
};
