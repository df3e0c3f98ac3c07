package quarn.vemo.korvane.store;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.nio.file.Path;
import java.sql.Connection;
import java.sql.DriverManager;
import java.sql.PreparedStatement;
import java.sql.ResultSet;
import java.sql.SQLException;
import java.sql.Statement;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.function.BooleanSupplier;


/**
 * The store's SQLite database: its schema, its statements, the writer's connection and a pool of connections for
 * reads, and the encoding of embeddings in it.
 *
 * <p>Thread-safe as used: the writer's connection ({@link #writes()}) belongs to the writer thread and, before it
 * starts, to opening; {@link #read(Query)} hands each call a connection of its own. Methods that take SQL throw
 * {@link SQLException} for their callers to name what failed; opening a connection throws {@link StoreException}.
 */
final class Database {
    static final String FILE = "store.db";

    /** Each stored entry's row, written with the key, id, change number and metadata. */
    static final String PUT = "INSERT OR REPLACE INTO entries (key, id, seq, metadata) VALUES (?, ?, ?, ?)";
    /** Each stored entry's text and embedding, by key. */
    static final String PUT_CONTENT = "INSERT OR REPLACE INTO contents (key, text, embedding) VALUES (?, ?, ?)";
    static final String DELETE = "DELETE FROM entries WHERE key = ?";
    static final String DELETE_CONTENT = "DELETE FROM contents WHERE key = ?";
    /** A removed key with its change number, for the replay of an open. */
    static final String REMOVAL = "INSERT OR REPLACE INTO removals (key, seq) VALUES (?, ?)";
    /** Keys, embeddings and change numbers of the entries stored after a change number, in order. */
    static final String CHANGED_AFTER = "SELECT entries.key, embedding, seq FROM entries JOIN contents"
            + " ON contents.key = entries.key WHERE seq > ? ORDER BY seq";
    static final String REMOVED_AFTER = "SELECT key FROM removals WHERE seq > ?";
    private static final String SAVE_SETTING = "INSERT OR REPLACE INTO settings (name, value) VALUES (?, ?)";

    private final Path directory;
    private final String url;
    /** The writer thread's connection: every change and the settings. Used by the writer thread and open only. */
    private final Connection writes;
    /** Connections for reads (results' text and metadata, get), each used by one call at a time. */
    private final LinkedBlockingQueue<Connection> readers = new LinkedBlockingQueue<>();
    /** Every reader connection opened, to close them. Guarded by itself. */
    private final List<Connection> openedReaders = new ArrayList<>();

    /**
     * Opens the writer's connection to the database in a folder.
     *
     * @throws StoreException if the database cannot be opened
     */
    Database(Path directory) {
        this.directory = directory;
        this.url = "jdbc:sqlite:" + directory.resolve(FILE);
        this.writes = connect();
    }

    /** The database's JDBC URL, for messages. */
    String url() {
        return url;
    }

    /** The writer thread's connection. */
    Connection writes() {
        return writes;
    }

    Connection connect() {
        try {
            Connection connection = DriverManager.getConnection(url);
            try (Statement statement = connection.createStatement()) {
                statement.execute("PRAGMA busy_timeout = 60000");
                statement.execute("PRAGMA journal_mode = WAL");
                // FULL: each commit's log is on disk before the call returns.
                statement.execute("PRAGMA synchronous = FULL");
            }
            return connection;
        } catch (SQLException failed) {
            throw new StoreException("cannot open the database " + url, failed);
        }
    }

    /** Creates the tables a new store lacks. */
    void createSchema() throws SQLException {
        try (Statement statement = writes.createStatement()) {
            // Ids and metadata apart from texts and embeddings: opening reads the first for every entry, and the
            // rows it scans stay small.
            statement.execute("CREATE TABLE IF NOT EXISTS entries (key INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE,"
                    + " seq INTEGER NOT NULL, metadata BLOB)");
            statement.execute("CREATE TABLE IF NOT EXISTS contents (key INTEGER PRIMARY KEY, text TEXT,"
                    + " embedding BLOB NOT NULL)");
            statement.execute("CREATE INDEX IF NOT EXISTS entries_seq ON entries (seq)");
            statement.execute("CREATE TABLE IF NOT EXISTS removals (key INTEGER PRIMARY KEY, seq INTEGER NOT NULL)");
            statement.execute("CREATE TABLE IF NOT EXISTS settings (name TEXT PRIMARY KEY, value TEXT)");
        }
    }

    /** Every setting by name. */
    Map<String, String> settings() throws SQLException {
        Map<String, String> settings = new HashMap<>();
        try (Statement statement = writes.createStatement();
                ResultSet rows = statement.executeQuery("SELECT name, value FROM settings")) {
            while (rows.next()) {
                settings.put(rows.getString(1), rows.getString(2));
            }
        }
        return settings;
    }

    /** Receives the key, id and metadata of each entry present. */
    interface EntryRow {
        void accept(long key, String id, Map<String, Object> metadata);
    }

    /**
     * Hands the key, id and metadata of every entry present to a receiver, on a connection of its own (the read runs
     * beside the writer's connection), until the rows end or {@code stop} turns true.
     */
    void forEachEntry(EntryRow receiver, BooleanSupplier stop) throws SQLException {
        try (Connection connection = connect();
                Statement statement = connection.createStatement();
                ResultSet rows = statement.executeQuery("SELECT key, id, metadata FROM entries")) {
            while (rows.next() && !stop.getAsBoolean()) {
                receiver.accept(rows.getLong(1), rows.getString(2), Values.decode(rows.getBytes(3)));
            }
        }
    }

    /** Records a setting on the writer's connection, within its transaction if one is open. */
    void saveSetting(String name, String value) throws SQLException {
        try (PreparedStatement setting = writes.prepareStatement(SAVE_SETTING)) {
            setting.setString(1, name);
            setting.setString(2, value);
            setting.executeUpdate();
        }
    }

    /**
     * Records a checkpoint file and the last change it covers, and prunes the removals it holds, in one transaction
     * on a connection of its own (the writer's may be in a transaction).
     */
    void recordCheckpoint(String file, long covered) throws SQLException {
        try (Connection connection = connect()) {
            connection.setAutoCommit(false);
            try (PreparedStatement setting = connection.prepareStatement(SAVE_SETTING);
                    PreparedStatement prune = connection.prepareStatement("DELETE FROM removals WHERE seq <= ?")) {
                setting.setString(1, "checkpoint_file");
                setting.setString(2, file);
                setting.executeUpdate();
                setting.setString(1, "checkpoint_seq");
                setting.setString(2, Long.toString(covered));
                setting.executeUpdate();
                // Removals the checkpoint holds need no replay.
                prune.setLong(1, covered);
                prune.executeUpdate();
            }
            connection.commit();
        }
    }

    /**
     * The entries of some keys present, by key.
     *
     * @throws StoreException if the database fails
     */
    Map<Long, Entry> entries(long[] keys) {
        Map<Long, Entry> entries = new HashMap<>();
        StringBuilder sql = new StringBuilder("SELECT entries.key, id, text, metadata, embedding FROM entries"
                + " JOIN contents ON contents.key = entries.key WHERE entries.key IN (");
        for (int i = 0; i < keys.length; i++) {
            sql.append(i == 0 ? "?" : ", ?");
        }
        sql.append(')');
        read(connection -> {
            try (PreparedStatement select = connection.prepareStatement(sql.toString())) {
                for (int i = 0; i < keys.length; i++) {
                    select.setLong(i + 1, keys[i]);
                }
                try (ResultSet rows = select.executeQuery()) {
                    while (rows.next()) {
                        entries.put(rows.getLong(1), entry(rows, 2));
                    }
                }
            }
            return null;
        });
        return entries;
    }

    /**
     * The entry of an id, or null if absent.
     *
     * @throws StoreException if the database fails
     */
    Entry entry(String id) {
        return read(connection -> {
            try (PreparedStatement select = connection.prepareStatement(
                    "SELECT id, text, metadata, embedding FROM entries JOIN contents ON contents.key = entries.key"
                            + " WHERE id = ?")) {
                select.setString(1, id);
                try (ResultSet rows = select.executeQuery()) {
                    return rows.next() ? entry(rows, 1) : null;
                }
            }
        });
    }

    /** The entry of the columns id, text, metadata, embedding from a position on. */
    private static Entry entry(ResultSet rows, int first) throws SQLException {
        return new Entry(rows.getString(first), vector(rows.getBytes(first + 3)), rows.getString(first + 1),
                Values.decode(rows.getBytes(first + 2)));
    }

    interface Query<T> {
        T run(Connection connection) throws SQLException;
    }

    /** Runs a read on a pooled connection, opening one when every other is busy. */
    <T> T read(Query<T> query) {
        Connection connection = readers.poll();
        if (connection == null) {
            connection = connect();
            synchronized (openedReaders) {
                openedReaders.add(connection);
            }
        }
        try {
            return query.run(connection);
        } catch (SQLException failed) {
            throw new StoreException("cannot read the store in '" + directory + "'", failed);
        } finally {
            readers.add(connection);
        }
    }

    /** Closes the writer's connection and every reader's; failures are ignored, as nothing is left to do. */
    void close() {
        closeQuietly(writes);
        synchronized (openedReaders) {
            openedReaders.forEach(Database::closeQuietly);
        }
    }

    private static void closeQuietly(Connection connection) {
        try {
            connection.close();
        } catch (SQLException ignored) {
            // Closing: nothing is left to do with it.
        }
    }

    static byte[] bytes(float[] vector) {
        ByteBuffer buffer = ByteBuffer.allocate(vector.length * Float.BYTES).order(ByteOrder.LITTLE_ENDIAN);
        buffer.asFloatBuffer().put(vector);
        return buffer.array();
    }

    static float[] vector(byte[] bytes) {
        float[] vector = new float[bytes.length / Float.BYTES];
        ByteBuffer.wrap(bytes).order(ByteOrder.LITTLE_ENDIAN).asFloatBuffer().get(vector);
        return vector;
    }
}
