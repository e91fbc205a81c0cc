#pragma once
// How the rows of the details window's record set are numbered; no database
// here. The whole archive: row n is the row with ID lowest + n as long as no
// ID in between is missing (numbered by range), else the n-th of the exact
// list of IDs. While a search's hits are shown: the n-th hit, in the order
// given, until the whole archive is shown again.
#include <QHash>
#include <QVector>

class RowNumbering
{
public:
    // No rows, numbered by range.
    void clear();
    // The whole archive's `count` rows from ID `first` on.
    void numberByRange(qint64 first, int count);
    // The whole archive's rows from `ids` (ascending); IDs past the last of
    // the range stay out (rows stored after the set was opened).
    void numberExactly(QVector<qint64> ids);
    // The whole archive is numbered by its ID range (hits shown or not).
    bool byRange() const { return m_dense; }

    void showOnly(const QVector<qint64> &ids);
    // Of `ids`, those not shown yet, in order.
    QVector<qint64> notShown(const QVector<qint64> &ids) const;
    // Appends hits not shown yet (notShown()).
    void appendShown(const QVector<qint64> &fresh);
    void showAll();
    bool showingOnly() const { return m_only; }

    // Keeps only the rows before `from` of what is shown.
    void cut(int from);

    int count() const;
    // The ID of `row` (-1 when out of range).
    qint64 idAt(int row) const;
    // The row holding `id`, or else the first row after it (count() if there
    // is none; a hit not shown: count()).
    int rowAtOrAfter(qint64 id) const;

private:
    QVector<qint64> m_ids; // exact list, when not numbered by range
    bool m_dense = true;
    qint64 m_firstId = 0;
    int m_denseCount = 0;
    bool m_only = false; // showing the hits below alone
    QVector<qint64> m_onlyIds;
    QHash<qint64, int> m_onlyRow; // ID -> its row in m_onlyIds
};
