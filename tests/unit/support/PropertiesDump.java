// SPDX-License-Identifier: Apache-2.0
import java.io.FileInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.util.Map;
import java.util.Properties;
import java.util.TreeMap;

/**
 * Loads each properties file named on the command line with java.util.Properties and prints, per
 * file, "FILE <path>", then one "ENTRY <key hex> <value hex>" line per entry (hex of the UTF-8
 * bytes, sorted) or "ERROR <message>", then "END".
 */
public final class PropertiesDump {
  public static void main(String[] args) throws IOException {
    StringBuilder out = new StringBuilder();
    for (String path : args) {
      out.append("FILE ").append(path).append('\n');
      Properties props = new Properties();
      // An InputStream is read as ISO-8859-1, one char per byte.
      try (InputStream in = new FileInputStream(path)) {
        props.load(in);
        TreeMap<String, String> sorted = new TreeMap<>();
        for (String key : props.stringPropertyNames()) {
          sorted.put(hex(key), hex(props.getProperty(key)));
        }
        for (Map.Entry<String, String> e : sorted.entrySet()) {
          out.append("ENTRY ").append(e.getKey()).append(' ').append(e.getValue()).append('\n');
        }
      } catch (IllegalArgumentException e) {
        out.append("ERROR ").append(e.getMessage()).append('\n');
      }
      out.append("END\n");
    }
    PrintStream stdout = new PrintStream(System.out, false, StandardCharsets.US_ASCII);
    stdout.print(out);
    stdout.flush();
    if (stdout.checkError()) System.exit(1);
  }

  private static String hex(String s) {
    StringBuilder b = new StringBuilder();
    for (byte x : s.getBytes(StandardCharsets.UTF_8)) b.append(String.format("%02x", x & 0xff));
    return b.toString();
  }
}
