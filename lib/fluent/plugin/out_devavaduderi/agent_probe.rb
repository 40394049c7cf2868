require "socket"
require "fluent/clock"

module Fluent
  module Plugin
    class DevavaduderiOutput < Output
      # A connect of the plugin's own to the agent's socket, closed at once: whether an agent
      # accepts there now, and if not, why, in the library's words ("connect(): Connection
      # refused (ECONNREFUSED)"). Never sends a byte. Thread: any.
      module AgentProbe
        # Errors an agent that starts or restarts mends; the others need the operator.
        PASSING = %w[ENOENT ECONNREFUSED EAGAIN].freeze

        # nil when a connection was made, else the cause. Non-blocking: an agent whose backlog
        # is full gives EAGAIN instead of holding the caller.
        def self.connect_error(path)
          socket = Socket.new(:UNIX, :STREAM)
          socket.connect_nonblock(Socket.sockaddr_un(path))
          nil
        rescue SystemCallError => e
          errno = e.class.ancestors.find { |k| k.name&.start_with?("Errno::") }
          name = errno ? errno.name.split("::").last : e.class.name
          "connect(): #{errno ? errno.new.message : e.message} (#{name})"
        ensure
          socket&.close
        end

        # Connects until an agent accepts or timeout seconds pass; a cause no agent start mends
        # ends the wait at once. Returns nil, or the last cause.
        def self.wait_for_agent(path, timeout, pause: 0.2)
          deadline = Fluent::Clock.now + timeout
          loop do
            error = connect_error(path)
            return nil if error.nil?
            return error unless passing?(error)

            left = deadline - Fluent::Clock.now
            return error if left <= 0

            sleep [pause, left].min
          end
        end

        def self.passing?(error)
          PASSING.any? { |name| error.end_with?("(#{name})") }
        end
      end
    end
  end
end
