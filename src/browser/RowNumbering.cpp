/*
 * Keeps two layers of numbering: the whole archive's rows, as a range of IDs or an exact list, and
 * over it the hits of a search. Showing hits leaves the archive's numbering alone, so showAll()
 * has nothing to renumber. Lookups and cut() work on the layer shown.
 */
#include "browser/RowNumbering.h"

#include <algorithm>

void RowNumbering::clear()
{
    m_ids.clear();
    m_dense = true;
    m_firstId = 0;
    m_denseCount = 0;
    m_only = false;
    m_onlyIds.clear();
    m_onlyRow.clear();
}

void RowNumbering::numberByRange(qint64 first, int count)
{
    m_ids.clear();
    m_dense = true;
    m_firstId = first;
    m_denseCount = std::max(0, count);
}

void RowNumbering::numberExactly(QVector<qint64> ids)
{
    // The last ID comes from the range, so numberByRange() goes first. First ID 10 with 5 rows
    // gives 14: of 10, 12, 15 the list keeps 10 and 12.
    const qint64 last = m_firstId + m_denseCount - 1;
    ids.erase(std::upper_bound(ids.begin(), ids.end(), last), ids.end());
    m_ids = std::move(ids);
    m_dense = false;
}

void RowNumbering::showOnly(const QVector<qint64> &ids)
{
    m_only = true;
    m_onlyIds = ids;
    m_onlyRow.clear();
    for (int i = 0; i < m_onlyIds.size(); ++i)
        m_onlyRow.insert(m_onlyIds.at(i), i);
}

QVector<qint64> RowNumbering::notShown(const QVector<qint64> &ids) const
{
    QVector<qint64> fresh;
    for (qint64 id : ids) {
        if (!m_onlyRow.contains(id))
            fresh.append(id);
    }
    return fresh;
}

void RowNumbering::appendShown(const QVector<qint64> &fresh)
{
    for (qint64 id : fresh) {
        m_onlyRow.insert(id, int(m_onlyIds.size()));
        m_onlyIds.append(id);
    }
}

void RowNumbering::showAll()
{
    m_only = false;
    m_onlyIds.clear();
    m_onlyRow.clear();
}

void RowNumbering::cut(int from)
{
    if (from < 0 || from >= count())
        return;
    if (m_only) {
        // The map entries go while m_onlyIds still names them; left behind, they would give rows
        // past the end.
        for (int row = from; row < int(m_onlyIds.size()); ++row)
            m_onlyRow.remove(m_onlyIds.at(row));
        m_onlyIds.resize(from);
    } else if (m_dense) {
        m_denseCount = from;
    } else {
        m_ids.resize(from);
    }
}

int RowNumbering::count() const
{
    if (m_only)
        return int(m_onlyIds.size());
    return m_dense ? m_denseCount : int(m_ids.size());
}

qint64 RowNumbering::idAt(int row) const
{
    if (row < 0 || row >= count())
        return -1;
    if (m_only)
        return m_onlyIds.at(row);
    return m_dense ? m_firstId + row : m_ids.at(row);
}

int RowNumbering::rowAtOrAfter(qint64 id) const
{
    if (m_only)
        return m_onlyRow.value(id, count());
    // First ID 10 with 5 rows: ID 12 gives row 2, 7 gives 0 and 99 gives 5, which is count().
    if (m_dense)
        return int(std::clamp<qint64>(id - m_firstId, 0, m_denseCount));
    return int(std::lower_bound(m_ids.cbegin(), m_ids.cend(), id) - m_ids.cbegin());
}
