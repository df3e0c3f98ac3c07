package quarn.vemo.korvane.spark;

import java.io.IOException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;

/**
 * A Spark standalone cluster on loopback for the tests: a master and workers, each a JVM of its own started from the
 * jars of a Spark home, whose workers start the executors as processes of their own. Every process it started (and
 * the executors under the workers) is killed on {@link #close()}, and by a shutdown hook if the test JVM ends first.
 */
final class StandaloneCluster implements AutoCloseable {
    private static final Duration STARTUP = Duration.ofMinutes(3);

    private final Path home;
    private final Path scratch;
    private final List<String> jvmOptions;
    private final List<Process> workers = new ArrayList<>();
    private final Thread reaper = new Thread(this::close, "standalone-cluster-reaper");
    private Process master;
    private String masterUrl;

    private StandaloneCluster(Path home, Path scratch, List<String> jvmOptions) {
        this.home = home;
        this.scratch = scratch;
        this.jvmOptions = jvmOptions;
    }

    /**
     * Starts a master and the workers, each with one core and the given memory, and waits until the master listens.
     *
     * @param home a Spark home: its jars/ holds Spark's jars
     * @param scratch where the processes' logs, work and local folders go
     */
    static StandaloneCluster start(Path home, Path scratch, int workers, String workerMemory, String jvmOptions)
            throws IOException, InterruptedException {
        StandaloneCluster cluster = new StandaloneCluster(home, scratch,
                Arrays.stream(jvmOptions.trim().split("\\s+")).filter(option -> !option.isEmpty()).toList());
        Runtime.getRuntime().addShutdownHook(cluster.reaper);
        try {
            Files.createDirectories(scratch);
            // The launcher finds the jars of a Spark home that has a RELEASE file, as a distribution has.
            Path release = home.resolve("RELEASE");
            if (!Files.exists(release)) {
                Files.writeString(release, "Spark laid out from the Maven build for the tests\n");
            }
            int port = freePort();
            cluster.master = cluster.launch("master", List.of("org.apache.spark.deploy.master.Master",
                    "--host", "127.0.0.1", "--port", Integer.toString(port),
                    "--webui-port", Integer.toString(freePort())));
            cluster.masterUrl = "spark://127.0.0.1:" + port;
            cluster.awaitListening(cluster.master, "master", port);
            for (int i = 0; i < workers; i++) {
                Path work = Files.createDirectories(scratch.resolve("work-" + i));
                cluster.workers.add(cluster.launch("worker-" + i, List.of("org.apache.spark.deploy.worker.Worker",
                        "--host", "127.0.0.1", "--webui-port", Integer.toString(freePort()),
                        "--cores", "1", "--memory", workerMemory, "--work-dir", work.toString(), cluster.masterUrl)));
            }
            return cluster;
        } catch (IOException | InterruptedException | RuntimeException failed) {
            cluster.close();
            throw failed;
        }
    }

    String masterUrl() {
        return masterUrl;
    }

    /** Kills a worker and the executors it started, as when their machine fails, and waits until they are gone. */
    void killWorker(int index) throws InterruptedException {
        kill(workers.get(index));
    }

    @Override
    public void close() {
        try {
            for (Process worker : workers) {
                kill(worker);
            }
            if (master != null) {
                kill(master);
            }
            if (Thread.currentThread() != reaper) {
                Runtime.getRuntime().removeShutdownHook(reaper);
            }
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        } catch (IllegalStateException shuttingDown) {
            // The hook is running or has run: nothing left to remove.
        }
    }

    private Process launch(String name, List<String> arguments) throws IOException {
        List<String> command = new ArrayList<>();
        command.add(Path.of(System.getProperty("java.home"), "bin", "java").toString());
        command.add("-Xmx256m");
        command.addAll(jvmOptions);
        command.add("-cp");
        command.add(home.resolve("jars") + "/*");
        command.addAll(arguments);
        ProcessBuilder builder = new ProcessBuilder(command).redirectErrorStream(true)
                .redirectOutput(scratch.resolve(name + ".log").toFile());
        Map<String, String> environment = builder.environment();
        environment.put("SPARK_HOME", home.toString());
        environment.put("SPARK_SCALA_VERSION", "2.12");
        environment.put("SPARK_LOCAL_IP", "127.0.0.1");
        environment.put("SPARK_LOCAL_DIRS", Files.createDirectories(scratch.resolve("local")).toString());
        environment.put("JAVA_HOME", System.getProperty("java.home"));
        return builder.start();
    }

    private void awaitListening(Process process, String name, int port) throws IOException, InterruptedException {
        long deadline = System.nanoTime() + STARTUP.toNanos();
        while (System.nanoTime() < deadline) {
            if (!process.isAlive()) {
                throw new IllegalStateException(name + " exited with " + process.exitValue() + ":\n" + log(name));
            }
            try (Socket socket = new Socket()) {
                socket.connect(new InetSocketAddress(InetAddress.getLoopbackAddress(), port), 1000);
                return;
            } catch (IOException notYet) {
                Thread.sleep(250);
            }
        }
        throw new IllegalStateException(name + " did not listen on port " + port + " within " + STARTUP + ":\n"
                + log(name));
    }

    /** The end of a process's log, for failure messages. */
    String log(String name) throws IOException {
        Path file = scratch.resolve(name + ".log");
        if (!Files.exists(file)) {
            return "(no log)";
        }
        String text = Files.readString(file);
        return text.length() > 6000 ? text.substring(text.length() - 6000) : text;
    }

    /** Kills a process started here and every process under it (a worker's executors), and waits for them. */
    private static void kill(Process process) throws InterruptedException {
        List<ProcessHandle> under = process.descendants().toList();
        process.destroyForcibly();
        under.forEach(ProcessHandle::destroyForcibly);
        process.waitFor(30, TimeUnit.SECONDS);
        for (ProcessHandle child : under) {
            try {
                child.onExit().get(30, TimeUnit.SECONDS);
            } catch (java.util.concurrent.ExecutionException | java.util.concurrent.TimeoutException e) {
                // Killed forcibly; the system reaps it.
            }
        }
    }

    /** A port free on loopback now; another process may take it before it is used, which fails the start loudly. */
    private static int freePort() throws IOException {
        try (ServerSocket socket = new ServerSocket(0, 1, InetAddress.getLoopbackAddress())) {
            return socket.getLocalPort();
        }
    }
}
