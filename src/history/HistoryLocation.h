#pragma once

#include <QString>

// Where the history lives: an SQLite file or a PostgreSQL database, given as a URL:
//   sqlite:///path/to/history.sqlite   (a plain path without "scheme://" means the same)
//   postgresql://user:password@host:port/database?connect_timeout=5
// The password is kept for connecting but never shown: display() leaves it out.
class HistoryLocation
{
public:
    enum Kind
    {
        Invalid,
        SQLite,
        PostgreSQL,
    };

    // The URL, or an invalid location with error() saying what is wrong with it.
    static HistoryLocation parse(const QString& text);
    // The explicit value (--history, the window's setting) when not empty, else the environment
    // variable UPLOADER_HISTORY when set and not empty, else defaultFile().
    static HistoryLocation resolve(const QString& explicitValue);
    // ~/.local/share/FirmwareUploader/history.sqlite (QStandardPaths::GenericDataLocation).
    static QString defaultFile();
    // This computer's journal of updates on their way to a shared history:
    // ~/.local/share/FirmwareUploader/journal.sqlite.
    static QString defaultJournalFile();
    static HistoryLocation sqliteFile(const QString& path);

    Kind kind() const { return m_kind; }
    bool isValid() const { return m_kind != Invalid; }
    QString error() const { return m_error; }

    QString filePath() const { return m_path; } // SQLite
    QString host() const { return m_host; }     // PostgreSQL; a folder for a Unix socket
    int port() const { return m_port; }
    QString user() const { return m_user; }
    QString password() const { return m_password; }
    QString database() const { return m_database; }
    int connectTimeoutSeconds() const { return m_connectTimeout; }

    // Where updates are written first, on this computer: an SQLite history is its own journal; a
    // PostgreSQL one has a local SQLite file from which they are forwarded (defaultJournalFile()
    // unless setJournalFile() named another).
    HistoryLocation journal() const;
    bool isOwnJournal() const { return m_kind == SQLite; }
    void setJournalFile(const QString& path) { m_journalPath = path; }

    // The location for messages: the file's path, or the URL without its password.
    QString display() const;
    // Replaces the password wherever it appears in text (driver messages), so no message shows it.
    QString redact(const QString& text) const;

private:
    static HistoryLocation invalid(const QString& text, const QString& why);

    Kind m_kind = Invalid;
    QString m_error;
    QString m_path;
    QString m_host;
    int m_port = 5432;
    QString m_user, m_password, m_database;
    int m_connectTimeout = 5;
    QString m_shown; // PostgreSQL: the URL as given, without its password
    QString m_journalPath;
};
