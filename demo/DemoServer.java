// SPDX-License-Identifier: Apache-2.0
import java.io.FileWriter;
import java.io.IOException;
import java.io.PrintWriter;
import java.lang.management.ManagementFactory;

/** A tiny stand-in server: reports how it was started, then waits to be stopped. */
public final class DemoServer {
  public static void main(String[] args) throws Exception {
    long pid = ProcessHandle.current().pid();
    String outputFile = System.getProperty("log.output-file");
    PrintWriter log =
        outputFile == null
            ? new PrintWriter(System.out, true)
            : new PrintWriter(new FileWriter(outputFile, true), true);
    log.println("demo server " + pid + " started in " + System.getProperty("user.dir"));
    log.println("node.environment=" + System.getProperty("node.environment"));
    log.println("config=" + System.getProperty("config"));
    log.println("jvm arguments: " + ManagementFactory.getRuntimeMXBean().getInputArguments());
    System.out.println("demo server " + pid + " is up");
    Runtime.getRuntime()
        .addShutdownHook(
            new Thread(
                () -> {
                  log.println("demo server " + pid + ": shutdown hook ran");
                  System.out.println("demo server " + pid + ": shutdown hook ran");
                }));
    Thread.sleep(Long.MAX_VALUE);
  }
}
