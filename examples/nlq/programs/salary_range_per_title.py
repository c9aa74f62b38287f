result = select(Employee.title, min(Employee.salary).per(Employee.title).alias("lowest"), max(Employee.salary).per(Employee.title).alias("highest")).to_dict()
