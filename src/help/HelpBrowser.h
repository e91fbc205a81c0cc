#pragma once
// A help viewer: shows pages of the compiled help file and files of the
// program's folder, with the events of a web browser control
// (before-navigate, navigate-complete, title-change). Pages show text and
// pictures only; nothing outside the help file and the program's folder is
// loaded or followed. Its accessible description is the title of the page
// shown; with the focus it is outlined in the highlight colour.
#include <QHash>
#include <QTextBrowser>
#include <QUrl>

class HelpBrowser : public QTextBrowser
{
    Q_OBJECT
public:
    explicit HelpBrowser(QWidget *parent = nullptr);

    // Goes to `address` (relative addresses are taken from the current
    // page). beforeNavigate may cancel; an address that is not allowed is
    // not followed; otherwise the page is loaded and navigateComplete follows.
    void navigate(const QString &address);
    // The address of the page shown (empty before the first one).
    QString address() const { return m_address; }
    QString title() const { return documentTitle(); }

    static QUrl toUrl(const QString &address);
    QString addressOf(const QUrl &url) const;

signals:
    void beforeNavigate(const QString &address, bool *cancel);
    void navigateComplete(const QString &address);
    void titleChange(const QString &title);

protected:
    bool event(QEvent *event) override;
    QVariant loadResource(int type, const QUrl &name) override;
    void doSetSource(const QUrl &name, QTextDocument::ResourceType type) override;

private:
    void onSourceChanged(const QUrl &url);
    QByteArray notFoundPage(const QString &what) const;

    QString m_address;
    QString m_title;
    QHash<QUrl, QString> m_addresses;
};
